list(APPEND STORAGE_SOURCES safepath.cpp safepath.h)
list(APPEND STORAGE_SOURCES treewalk.cpp treewalk.h)
