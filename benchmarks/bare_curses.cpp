// The yardstick of the start-up benchmark: a bare ncurses program that
// draws the mode menu's title and waits for a key, nothing else.
#include <ncurses.h>

int main()
{
    initscr();
    cbreak();
    noecho();
    mvaddstr(10, 30, "Select Mode");
    refresh();
    getch();
    endwin();
}
