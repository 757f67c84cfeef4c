// Interactive jobs in integration tests: qvapilisten started on a job command file of one
// step (its output in api.out of the cluster's tree), the job id it printed, and the owner's
// mails the schedd left in a mail directory.
#ifndef QVTEST_API_LISTENER_H
#define QVTEST_API_LISTENER_H

#include <gtest/gtest.h>

#include <dirent.h>

#include <string>
#include <vector>

#include "qvtest/cluster.h"
#include "qvtest/support.h"

namespace qvtest {

// qvapilisten [--complete] on a job command file of one step of class small.
inline void startApiListener(LocalCluster& cluster, ChildProcess& p, bool complete, const std::string& extra = "")
{
    std::string jcf =
        cluster.tree().writeFile("jobs/i.cmd", "# @ job_name = inter\n# @ class = small\n" + extra + "# @ queue\n");
    LaunchOptions o = cluster.launch("qvapilisten", "api.out");
    if (complete)
        o.argv.push_back("--complete");
    o.argv.push_back(jcf);
    ASSERT_TRUE(p.start(o)) << p.error();
}

inline std::string apiListenerOutput(LocalCluster& cluster) { return readFile(cluster.tree().sub("api.out")); }

// The job id qvapilisten printed; empty before it did.
inline std::string apiListenerJob(LocalCluster& cluster)
{
    std::string t = apiListenerOutput(cluster);
    const std::string mark = "qvapilisten: job ";
    size_t a = t.find(mark);
    if (a == std::string::npos)
        return "";
    a += mark.size();
    return t.substr(a, t.find(' ', a) - a);
}

// The mails of directory dir whose subject is subject.
inline std::vector<std::string> mailsWithSubject(const std::string& dir, const std::string& subject)
{
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
        if (std::string(e->d_name).rfind("mail.", 0) != 0)
            continue;
        std::string text = readFile(dir + "/" + e->d_name);
        if (text.find("Subject: " + subject + "\n") != std::string::npos)
            out.push_back(text);
    }
    if (d != nullptr)
        closedir(d);
    return out;
}

}  // namespace qvtest

#endif
