// Building a command's object (its client process and transactions) with what the library
// prints meanwhile discarded.
#ifndef QV_COMMANDS_CMD_OBJECT_H
#define QV_COMMANDS_CMD_OBJECT_H

#include <cstdio>

#include "cmd_frame.h"
#include "qvapi/base/string.h"
#include "qvapi/commands.h"
#include "qvapi/base/printer.h"
#include "qvapi/base/qv_error.h"

// make() runs with the null printer as the default one; a QvError it throws is explained
// on the output printer and the command ends with 1. The output printer is the default
// again afterwards.
template <class Make>
auto cmd_make_object(Make make) -> decltype(make())
{
    decltype(make()) made = nullptr;
    Printer::setDefPrinter(cmd_null_printer());
    try {
        made = make();
    } catch (QvError* e) {
        Printer::setDefPrinter(cmd_output_printer());
        e->explain(static_cast<int>(D_ALWAYS));
        delete e;
        cmd_frame_end(1);
    }
    Printer::setDefPrinter(cmd_output_printer());
    return made;
}

// Sends parms to the named remote cluster (the library takes the name as a writable buffer).
inline int cmd_send_remote(CmdParms* parms, const string& cluster)
{
    char name[256];
    snprintf(name, sizeof name, "%s", cluster.data());
    return sendRemoteCommand(parms, name);
}

#endif
