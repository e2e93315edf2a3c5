// Locks that keep a second station off what one station owns: its run
// folder and its trace file. A lock is a write lock of fcntl() on an open
// file, released when the process ends, however it ends; fcntl() locks
// (unlike flock) tell who holds them, so a refusal can name the station.
#pragma once

#include <string>

// Takes the write lock on the open file `fd`. False when another process
// holds it, with its pid in `holder` (0 when the system does not say).
bool file_lock_take(int fd, long& holder);

// Locks the current directory as this station's run folder, through the
// file m2.lock in it, which then holds the station's pid. False with a
// message naming the folder and the other station's pid when one runs
// there. A folder where the lock file cannot be made (read-only) is taken
// without a lock: no station can write a data file there either.
bool run_folder_lock(std::string& error);
