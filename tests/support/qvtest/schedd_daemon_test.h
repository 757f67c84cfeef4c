// Unit-test fixtures around the schedd's daemon object. The daemon is made once per test
// suite (its constructor sets up process-wide state) and given back with its fair-share
// table; each test captures the default printer. ScheddSpoolTest adds a spool directory, a
// mail directory and an open job queue under a temporary tree, and takes the jobs a test
// made out of the trees again.
#ifndef QVTEST_SCHEDD_DAEMON_TEST_H
#define QVTEST_SCHEDD_DAEMON_TEST_H

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "qm_daemon.h"
#include "qm_job.h"
#include "qvapi/base/printer.h"
#include "qvapi/job_queue.h"
#include "qvtest/capture_printer.h"
#include "qvtest/fair_share_release.h"
#include "qvtest/support.h"
#include "schedd_job.h"

namespace qvtest {

// The mails written to dir ("mail.*"), whole, in name order.
inline std::vector<std::string> mailTexts(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = d != nullptr ? readdir(d) : nullptr)
        if (std::string(e->d_name).rfind("mail.", 0) == 0)
            names.push_back(e->d_name);
    if (d != nullptr)
        closedir(d);
    std::sort(names.begin(), names.end());
    std::vector<std::string> texts;
    for (const std::string& n : names)
        texts.push_back(readFile(dir + "/" + n));
    return texts;
}

class ScheddDaemonTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { daemon_ = new QmDaemon(1); }
    static void TearDownTestSuite()
    {
        releaseFairShareTable(daemon_->fairShareTable);
        delete daemon_;
        daemon_ = nullptr;
    }
    static QmDaemon& d() { return *daemon_; }

    // The default printer writes to sink_ what mask selects.
    void capture(qv_mask_t mask)
    {
        sink_ = new CapturePrinter;
        Printer::setDefPrinter(new Printer(sink_, mask));
    }
    std::string out() { return sink_->text(); }
    void clearOut() { sink_->clear(); }

    static inline QmDaemon* daemon_ = nullptr;
    CapturePrinter* sink_ = nullptr;
};

class ScheddSpoolTest : public ScheddDaemonTest {
protected:
    explicit ScheddSpoolTest(const char* treeName) : tree_(treeName) {}

    // Captures under mask; the daemon is node1 with its spool under the tree, MAIL_DIRECTORY
    // points at the tree's mail directory, and (withQueue) the spool's job queue is open.
    void openSpool(qv_mask_t mask, bool withQueue = true)
    {
        capture(mask);
        d().spool_dir = tree_.mkdir("spool").c_str();
        d().host_name = "node1";
        mailDir_ = tree_.mkdir("mail");
        setenv("MAIL_DIRECTORY", mailDir_.c_str(), 1);
        if (withQueue) {
            std::string path = tree_.sub("spool/job_queue");
            queue_ = new JobQueue(path.c_str(), O_RDWR | O_CREAT, 0660,
                                  static_cast<JobQueue::ErrorCallback>(nullptr), nullptr);
            d().jobQueue = queue_;
        }
    }
    // The jobs in jobs_ leave the trees (those still there) and lose the test's reference.
    void releaseJobs()
    {
        for (QmJob* j : jobs_) {
            string id = j->id;
            if (ScheddJob* sj = d().findJob(id)) {
                sj->relRefTraced("test");
                d().deleteJob(j);
            }
            j->rel_ref("test");
        }
        jobs_.clear();
    }
    // releaseJobs(); the job queue closes and the printer goes.
    void closeSpool()
    {
        unsetenv("MAIL_DIRECTORY");
        releaseJobs();
        d().jobQueue = nullptr;
        delete queue_;
        queue_ = nullptr;
        Printer::setDefPrinter(nullptr);
    }

    std::vector<std::string> mails() const { return mailTexts(mailDir_); }

    TempTree tree_;
    std::string mailDir_;
    JobQueue* queue_ = nullptr;
    std::vector<QmJob*> jobs_;
};

}  // namespace qvtest

#endif
