list(APPEND STORAGE_SOURCES treewalk.cpp treewalk.h)
