#pragma once
// Test material: certificates and keys made by the openssl command line in a
// private temporary directory. Only tests include this header.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace ds::testcerts {

struct Material {
  std::string certPEM;  // the certificate, PEM
  std::string keyPEM;   // its key, PKCS #8 PEM ("PRIVATE KEY")
  std::string certPath;
  std::string keyPath;
};

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string tempDir() {
  static std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ui-certs-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
  }();
  return dir;
}

inline void sh(const std::string& cmd) {
  std::string full = cmd + " >/dev/null 2>&1";
  if (std::system(full.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

// A self-signed certificate for `cn` with the DNS names `sans` (none when
// empty). keyType "ec" (P-256) or "rsa" (2048 bits). Each call makes new files.
inline Material make(const std::string& cn, const std::vector<std::string>& sans = {},
                     const std::string& keyType = "ec", int days = 2) {
  static int n = 0;
  std::string base = tempDir() + "/c" + std::to_string(++n);
  std::string cmd = "openssl req -x509 -nodes -days " + std::to_string(days) + " -subj '/CN=" + cn + "'";
  cmd += keyType == "rsa" ? " -newkey rsa:2048" : " -newkey ec -pkeyopt ec_paramgen_curve:P-256";
  if (!sans.empty()) {
    std::string list;
    for (const auto& s : sans) list += (list.empty() ? "DNS:" : ",DNS:") + s;
    cmd += " -addext 'subjectAltName=" + list + "'";
  }
  cmd += " -keyout " + base + ".key -out " + base + ".crt";
  sh(cmd);
  return Material{readAll(base + ".crt"), readAll(base + ".key"), base + ".crt", base + ".key"};
}

// The key of `m` in its traditional form: PKCS #1 ("RSA PRIVATE KEY") or
// SEC 1 ("EC PRIVATE KEY").
inline std::string traditionalKey(const Material& m) {
  std::string out = m.keyPath + ".trad";
  sh("openssl pkey -traditional -in " + m.keyPath + " -out " + out);
  return readAll(out);
}

}  // namespace ds::testcerts
