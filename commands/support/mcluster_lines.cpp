// The lines of a multicluster cluster record.
#include "mcluster_lines.h"

#include <cstdlib>

#include "cmd_frame.h"

namespace {

// The kind fixes the type of the variable the reader writes to: a char* for TEXT, an int for
// NUMBER and FLAG. It has to agree with the type noted beside the code in the header.
enum Kind { TEXT, NUMBER, FLAG };

struct Line {
    int code;
    Kind kind;
    int number;
    const char* format;
};

// The rows are in print order, not code order: 3902 comes second and 3915 before 3914. A format
// takes %1$s for TEXT and FLAG, %1$d for NUMBER.
const Line kLines[] = {
    {QV_MClusterName, TEXT, 138, "%1$s: type = cluster\n"},
    {QV_MClusterLocal, FLAG, 148, "\tLocal = %1$s\n"},
    {QV_MClusterInboundScheddPort, NUMBER, 139, "\tinbound_schedd_port = %1$d\n"},
    {QV_MClusterSecureScheddPort, NUMBER, 158, "\tsecure_schedd_port = %1$d\n"},
    {QV_MClusterSecurity, TEXT, 159, "\tmulticluster_security = %1$s\n"},
    {QV_MClusterSslCipherList, TEXT, 160, "\tssl_cipher_list = %1$s\n"},
    {QV_MClusterInboundHosts, TEXT, 140, "\tinbound_hosts = %1$s\n"},
    {QV_MClusterOutboundHosts, TEXT, 141, "\toutbound_hosts = %1$s\n"},
    {QV_MClusterIncludeUsers, TEXT, 142, "\tinclude_users = %1$s\n"},
    {QV_MClusterExcludeUsers, TEXT, 143, "\texclude_users = %1$s\n"},
    {QV_MClusterIncludeGroups, TEXT, 144, "\tinclude_groups = %1$s\n"},
    {QV_MClusterExcludeGroups, TEXT, 145, "\texclude_groups = %1$s\n"},
    {QV_MClusterIncludeClasses, TEXT, 146, "\tinclude_classes = %1$s\n"},
    {QV_MClusterExcludeClasses, TEXT, 147, "\texclude_classes = %1$s\n"},
    {QV_MClusterMainScaleAcrossCluster, FLAG, 242, "\tmain_scale_across_cluster  = %1$s\n"},
    {QV_MClusterAllowScaleAcrossJobs, FLAG, 243, "\tallow_scale_across_jobs = %1$s\n"},
};

}  // namespace

void PrintMClusterLines(QV_element* object, MClusterReader read)
{
    for (const Line& l : kLines) {
        if (l.kind == TEXT) {
            // Set to null for each row, so a read that fails without storing anything leaves
            // free() harmless. A text that was read belongs to this function.
            char* text = nullptr;
            if (read(object, l.code, &text) == 0 && text != nullptr)
                dprintfx(CMD_MSG, 15, l.number, l.format, text);
            free(text);
        } else {
            int value = 0;
            // Only a failed read drops the line; a value of 0 is still printed, as 0 or "False".
            if (read(object, l.code, &value) != 0)
                continue;
            if (l.kind == NUMBER)
                dprintfx(CMD_MSG, 15, l.number, l.format, value);
            else
                dprintfx(CMD_MSG, 15, l.number, l.format, value ? "True" : "False");
        }
    }
    dprintfx(D_ALWAYS | D_NOHEADER, "\n");
}
