list(APPEND STORAGE_SOURCES acceptedserial.cpp acceptedserial.h)
