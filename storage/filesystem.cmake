list(APPEND STORAGE_SOURCES fileentry.h filesystem.cpp filesystem.h filesystemtext.cpp filesystemdigest.cpp filesystemhash.cpp)
