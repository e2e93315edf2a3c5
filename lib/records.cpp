// The three shared globals; they live for the whole run.
#include "lib/records.h"

testdata td[TEST_ITEMS];
st_teststate ts;
FILE* fp;
