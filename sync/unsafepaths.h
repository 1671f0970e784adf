#pragma once

class FileSystem;

// Removes from a model every directory, file entry and archive member whose
// path could leave the game directory once joined to it ("..", absolute
// paths, backslashes, drive letters), writing one log line for each. The
// remote list and the saved state come from outside; nothing they name may
// be created, renamed or deleted unless it lies inside the game directory.
// Returns the number of items dropped.
int dropUnsafePaths(FileSystem &model, const char *source);
