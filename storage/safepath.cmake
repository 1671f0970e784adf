list(APPEND STORAGE_SOURCES safepath.cpp safepath.h)
