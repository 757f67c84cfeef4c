// What the dynamic loader maps when a program starts: no program links OpenSSL, so the
// commands and the programs of every job launch do not pay for mapping libssl and
// libcrypto; the daemons that talk TLS load them on first use (see test_ssl_security.cpp).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "qvtest/support.h"

namespace {

// The loader's list of the shared objects the program needs (what ldd prints): with
// LD_TRACE_LOADED_OBJECTS set, the loader prints them and exits without running it.
std::string loadedObjects(const std::string& program, int& status)
{
    std::string cmd = "LD_TRACE_LOADED_OBJECTS=1 '" + program + "' 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    status = pclose(p);
    return out;
}

TEST(ProgramLibraries, NoProgramMapsOpensslAtStart)
{
    const char* programs[] = {"qvsubmit", "qvq", "qvcancel", "qvstatus", "Quorv_starter",
                              "qvcheckpriv", "Quorv_schedd", "Quorv_negotiator", "Quorv_startd"};
    for (const char* name : programs) {
        std::string path = std::string(QV_TEST_BIN_DIR) + "/" + name;
        int status = 0;
        std::string objects = loadedObjects(path, status);
        ASSERT_EQ(status, 0) << name << ": " << objects;
        ASSERT_NE(objects.find("libc.so"), std::string::npos) << name << ": " << objects;
        EXPECT_EQ(objects.find("libssl"), std::string::npos) << name << ": " << objects;
        EXPECT_EQ(objects.find("libcrypto"), std::string::npos) << name << ": " << objects;
    }
}

}  // namespace
