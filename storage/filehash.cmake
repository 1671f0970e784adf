list(APPEND STORAGE_SOURCES filehash.cpp filehash.h)
