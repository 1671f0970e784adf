#pragma once

#include <QString>

// Backend requests carry `data` (the operation), `sig` (a nonce) and `hash`
// (MD5 of data + nonce + a salt both sides know), so the backend can turn away
// requests that did not come from the launcher. Only `data` is covered.

// 20 bytes from the C library generator, reseeded from the time in whole
// seconds at every call, as standard Base64 (28 characters). Two nonces made
// within the same second are equal; the backend has always accepted that.
QString makeNonce();

// A fresh nonce (handed back through `nonce`) and the signature of `data` with
// it: 32 lower-case hex digits of MD5(UTF-8 of data + nonce + salt).
QString makeSignature(const QString &data, QString &nonce);
