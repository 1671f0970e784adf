list(APPEND STORAGE_SOURCES binarylist.cpp binarylist.h)
list(APPEND STORAGE_LIBS kestrin_crypto)
