list(APPEND STORAGE_SOURCES packagearchive.cpp packagearchive.h)
list(APPEND STORAGE_LIBS kestrin_crypto)
