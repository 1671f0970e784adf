#pragma once

class QNetworkRequest;

// Lets a request use HTTP/2 when an HTTPS server offers it (ALPN). All
// requests to one host then share one connection, so every transfer a
// synchronisation keeps going is on the wire at once instead of six at a time
// behind Qt's HTTP/1.1 connection limit; each saves the round trips of its own
// connection and TLS handshake. Plain HTTP stays HTTP/1.1 exactly as before:
// Qt would otherwise send an "Upgrade: h2c" that some servers mishandle.
void allowHttp2(QNetworkRequest &request);
