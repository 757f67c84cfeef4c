// The job environment's lists.
#include "environment.h"

#include "qvapi/base/dprintf.h"
#include "qvapi/status_file.h"

void Environment::addEpilogVar(const char* name, int w, StatusFile* file)
{
    string entry(name);
    entry += w;
    epilogVars.insert(entry);
    if (file != nullptr && file->save(103, entry) != 0)
        dprintfx(D_ALWAYS, "%s\n", file->error().data());
}
