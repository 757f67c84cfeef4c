// The members of the client process object that every client program carries: the hooks of
// the daemon framework that a client does not use, its configuration object, its name, and
// the release of what it owns.
#include <unistd.h>

#include <cstdlib>

#include "qvapi/api.h"
#include "qvapi/base/qv_error.h"

const char* ApiProcess::apiProcessName = "ApiProcess";

ApiProcess::ApiProcess()
    : QvNetProcess(1), listen_info(nullptr), listen_buffer(nullptr), listen_stream(nullptr), pending_error(nullptr),
      descriptor(-1), returned(0, 5), configured_(0)
{
}

ApiProcess::~ApiProcess()
{
    if (listen_info != nullptr) {
        free(listen_buffer);
        listen_buffer = nullptr;
        if (listen_stream != nullptr) {
            listen_stream->close_descriptor();
            delete listen_stream;
            listen_stream = nullptr;
        }
        delete listen_info;
        listen_info = nullptr;
    }
    delete pending_error;
    pending_error = nullptr;
    if (descriptor > 0)
        close(descriptor);
    descriptor = -1;
    for (int i = 0; i < returned.size(); i++)
        delete returned[i];
    returned.clear();
}

void ApiProcess::startThreads() {}

void ApiProcess::set_sigs() {}

string ApiProcess::get_debugflags()
{
    return debug_flags;
}

int ApiProcess::get_max_log_size()
{
    return 65536;
}

int ApiProcess::get_max_logbuffer_size()
{
    return 0;
}

int ApiProcess::get_trunc_on_open()
{
    return 0;
}

const char* ApiProcess::myDCEName()
{
    return "QvNetProcess_DCE";
}

void ApiProcess::handleSigquit() {}

void ApiProcess::handleSigint() {}

void ApiProcess::handleSigterm() {}

void ApiProcess::handleSighup() {}

QvConfig* ApiProcess::allocateConfig()
{
    return new QvConfigApi;
}

const char* ApiProcess::myName()
{
    return apiProcessName;
}
