list(APPEND STORAGE_SOURCES fileentry.h filesystem.cpp filesystem.h)
