list(APPEND STORAGE_SOURCES packagearchive.cpp packagearchive.h)
