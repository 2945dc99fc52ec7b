// A test certificate authority made at run time with the openssl command, for tests
// against real TLS peers: a CA and a server certificate for localhost and 127.0.0.1
// signed by it, valid for a day.
#pragma once
#include <string>

namespace testpki {

// openssl req options for a new P-256 key without a pass phrase.
inline const std::string kNewKey = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
// openssl x509 -req options that sign with the CA in the current folder, keeping the
// request's names.
inline const std::string kSign = " -CA ca.crt -CAkey ca.key -CAcreateserial -days 1 -copy_extensions copy";

// A shell command that makes the folder dir and in it ca.crt and ca.key (the CA,
// named caName) and srv.crt and srv.key (localhost and 127.0.0.1), and stays there,
// so further commands may follow with " && ".
inline std::string Commands(const std::string& dir, const std::string& caName)
{
    return "mkdir -p " + dir + " && cd " + dir + " && openssl req -x509" + kNewKey +
           "-keyout ca.key -out ca.crt -subj /CN=" + caName + " -days 1" + " && openssl req -new" + kNewKey +
           "-keyout srv.key -out srv.csr -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1" +
           " && openssl x509 -req -in srv.csr -out srv.crt" + kSign;
}

}  // namespace testpki
