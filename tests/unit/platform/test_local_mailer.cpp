// Local mail: the MAIL_DIRECTORY sink, the MAIL program fed on standard input without a
// shell, and the dropped mail when there is no transport.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "qvapi/base/dprintf.h"
#include "qvapi/base/printer.h"
#include "qvapi/base/printer_obj.h"
#include "qvapi/config_reader.h"
#include "qvapi/mailers.h"
#include "qvtest/capture_printer.h"
#include "qvtest/temp_tree.h"

namespace {

// Checks local mail by what arrives: files in a mail directory, the standard input of a fake mail
// program, or a log line when the mail is dropped. The destination comes from the environment or
// from the configuration a test loads. One test sends the same mailer again after loading another
// configuration, which shows that the transport is chosen at send time.
class Mail : public ::testing::Test {
protected:
    void SetUp() override {
        // The environment belongs to the whole process, so a value set outside or by another test
        // would redirect the mail.
        unsetenv("MAIL_DIRECTORY");
        printer_ = new Printer(new qvtest::CapturePrinter(&lines_), D_ALWAYS);
        Printer::setDefPrinter(printer_);
    }
    void TearDown() override {
        unsetenv("MAIL_DIRECTORY");
        unsetenv("QUORV_CONFIG");
        dprintf_clear();
    }
    // Loads a process configuration holding text.
    void configure(const std::string& text) {
        std::string file = tree_.writeFile("Quorv_config", text);
        setenv("QUORV_CONFIG", file.c_str(), 1);
        ASSERT_TRUE(ConfigReader::process().load(file.c_str())) << ConfigReader::process().errorText();
        lines_.clear();   // the reader's own warnings
    }
    qvtest::TempTree tree_{"mail"};
    std::vector<std::string> lines_;
    Printer* printer_ = nullptr;
};

TEST_F(Mail, DirectorySinkWritesOneFilePerMail) {
    std::string dir = tree_.mkdir("maildir");
    setenv("MAIL_DIRECTORY", dir.c_str(), 1);
    LocalMailer m;
    // The trailing blank in the recipients and the newline in the subject must not reach the
    // headers.
    m.initialize("admin1 admin2 ", "", "Quorvane Problem\n");
    m.append_line("%s", "first line\n");
    // This line has no newline and the one before has; the file shows one after each, so it is
    // added only where missing.
    m.append_line("%d of %s", 2, "two");
    EXPECT_EQ(m.send(), 0);
    LocalMailer m2;
    m2.initialize("user", "submit.host", "second");
    EXPECT_EQ(m2.send(), 0);

    std::vector<std::string> files = qvtest::listDir(dir);
    ASSERT_EQ(files.size(), 2u);
    for (const std::string& f : files) {
        EXPECT_EQ(f.compare(0, 5, "mail."), 0) << f;
        EXPECT_EQ(std::count(f.begin(), f.end(), '.'), 2) << f;
    }
    std::vector<std::string> texts = {qvtest::readFile(dir + "/" + files[0]), qvtest::readFile(dir + "/" + files[1])};
    // The order of the file names says nothing about the order of sending, so the texts are sorted
    // before they are compared.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts[0], "To: admin1, admin2\nSubject: Quorvane Problem\n\nfirst line\n2 of two\n");
    EXPECT_EQ(texts[1], "To: user@submit.host\nSubject: second\n\n");
}

TEST_F(Mail, ConfiguredDirectoryAndProgramWithoutShell) {
    std::string out = tree_.sub("received");
    // The script writes its arguments to the file named by the first one, then appends its
    // standard input, so one file shows both.
    std::string script = tree_.writeFile("fake-sendmail", "#!/bin/sh\necho \"args: $*\" > \"$1\"\ncat >> \"$1\"\n", 0755);
    configure("MAIL = " + script + " " + out + "\n");
    LocalMailer m;
    // Neither the subject nor the recipient can run commands or add header lines.
    std::string subject = "$(touch " + tree_.sub("pwned") + ") `id` ; x\nX-Injected: yes";
    m.initialize("someone\nBcc: evil", "", subject.c_str());
    m.append_line("body $(echo no)\n");
    EXPECT_EQ(m.send(), 0);
    std::string got = qvtest::readFile(out);
    // The output path is the sole argument, so recipients travel in the headers and not on the
    // command line. The newline in the subject has become a blank.
    EXPECT_EQ(got, "args: " + out + "\nTo: someone, Bcc:, evil\nSubject: $(touch " + tree_.sub("pwned") +
                       ") `id` ; x X-Injected: yes\n\nbody $(echo no)\n");
    struct stat st;
    // The file would exist if a shell had expanded the subject.
    EXPECT_NE(stat(tree_.sub("pwned").c_str(), &st), 0);

    // A failing program: logged, dropped.
    std::string failing = tree_.writeFile("failing", "#!/bin/sh\ncat >/dev/null\nexit 3\n", 0755);
    configure("MAIL = " + failing + "\n");
    EXPECT_EQ(m.send(), -1);
    EXPECT_EQ(std::count_if(lines_.begin(), lines_.end(),
                            [](const std::string& l) { return l.find("mail to someone, Bcc:, evil dropped") != std::string::npos; }),
              1);

    // The configured directory wins over the program.
    std::string dir = tree_.mkdir("cfgdir");
    configure("MAIL = " + failing + "\nMAIL_DIRECTORY = " + dir + "\n");
    // The failing program is still configured, so success means that it was not used.
    EXPECT_EQ(m.send(), 0);
    EXPECT_EQ(qvtest::listDir(dir).size(), 1u);
}

TEST_F(Mail, NoTransportDropsWithOneLogLine) {
    configure("MAIL = " + tree_.sub("no-such-program") + " -t\n");
    LocalMailer m;
    m.initialize("admin", "", "s");
    EXPECT_EQ(m.send(), -1);
    // A single line has to carry both the reason and the recipient.
    ASSERT_EQ(lines_.size(), 1u) << lines_[0];
    EXPECT_NE(lines_[0].find("LocalMailer: no mail transport"), std::string::npos) << lines_[0];
    EXPECT_NE(lines_[0].find("mail to admin dropped"), std::string::npos) << lines_[0];
}

}  // namespace
