list(APPEND STORAGE_SOURCES contentlayout.cpp contentlayout.h)
