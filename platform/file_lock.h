// Locks that keep a second station off what one station owns: its run
// folder, its trace file and its data file. A lock is a write lock of
// fcntl() on an open file, released when the process ends, however it ends;
// fcntl() locks (unlike flock) tell who holds them, so a refusal can name
// the station.
#pragma once

#include <string>

// Takes the write lock on the open file `fd`. False when another process
// holds it, with its pid in `holder` (0 when the system does not say).
bool file_lock_take(int fd, long& holder);

// Takes the write lock of the open file description behind `fd` (an "open
// file description" lock: it stays while that descriptor is open, whatever
// other descriptors of the file the process opens and closes, as a data
// file opened for every record does). False when another one holds it.
bool file_lock_take_open_file(int fd);
// True when a station holds a lock of either kind on the file behind `fd`,
// which may be open for reading only.
bool file_lock_held_elsewhere(int fd);

// Locks the current directory as this station's run folder, through the
// file m2.lock in it, which then holds the station's pid. False with a
// message naming the folder and the other station's pid when one runs
// there, and when the lock file is there but cannot be opened for writing
// (another user's, say after one sudo m2): the folder cannot be locked then,
// and the message says whose the file is. A folder where the lock file
// cannot be made (read-only) is taken without a lock: no station can write a
// data file there either.
bool run_folder_lock(std::string& error);
