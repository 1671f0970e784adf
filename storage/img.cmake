list(APPEND STORAGE_SOURCES imgarchive.cpp imgarchive.h)
