/* Runs the build tree's vmhost with a private RUN in a temporary folder. The
 * host is always stopped at teardown: by `stop`, else by SIGKILL to RUN/pid. */
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <string>
#include <vector>

struct vm_result {
    int status;                 /* exit code; -1 when it did not exit */
    std::string out;
    std::string err;
    /* The errno an error line carries ("error -22 (EINVAL)"), 0 without one. */
    int error() const;
};

class VmHostTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /* vmhost --dir RUN ARGS... */
    vm_result vm(const std::vector<std::string> &args);
    /* vmhost ARGS... exactly as given. */
    vm_result vm_raw(const std::vector<std::string> &args);

    /* Starts the host and loads ztccommon on its debug stack. */
    void start_host();
    void start_with_common();
    /* vmhost load MODULE PARAMS..., which must succeed. */
    void load_module(const std::string &module, const std::vector<std::string> &params = {});
    /* Kernel log lines so far, without their newlines. */
    std::vector<std::string> dmesg();
    std::string cat(const std::string &entry);
    std::string read_file(const std::string &path);

    /* A card folder in the test's temporary folder, and `vmhost mkcard` of it. */
    std::string card(const std::string &name) { return tmp_ + "/" + name; }
    void mkcard(const std::string &name, const std::vector<std::string> &opts = {});

    bool host_alive();
    /* Kills the host dead and waits until it is gone. */
    void kill_host();

    std::string tmp_;
    std::string run_;
};

/* True when every text occurs in its own line of lines, in this order. */
::testing::AssertionResult lines_in_order(const std::vector<std::string> &lines,
                                          const std::vector<std::string> &texts);
/* The lines after the first `from`. */
std::vector<std::string> lines_since(const std::vector<std::string> &lines, size_t from);
bool any_line_has(const std::vector<std::string> &lines, const std::string &text);

std::vector<std::string> split_lines(const std::string &s);
/* The value after "= " in the first line of text holding label, without
 * trailing blanks; "<none>" when no line has one. */
std::string label_value(const std::string &text, const std::string &label);

/* A probe program running in the background, its output going to a file. */
struct probe_proc {
    pid_t pid = -1;
    std::string out;
};

/* A host whose device nodes the test's probe programs reach (VMHOST_DIR is
 * set to RUN). Probes the test tracks are killed at teardown. */
class ProbeTest : public VmHostTest {
protected:
    void SetUp() override;
    void TearDown() override;

    /* build/bin/PROBE ARGS...; stdin_fd is its stdin (-1: /dev/null). */
    probe_proc spawn(const std::string &probe, const std::vector<std::string> &args, int stdin_fd = -1);
    void track(probe_proc &p) { live_.push_back(&p); }
    /* Exit status (-1: killed, or still running after 60 s) and the output. */
    int wait(probe_proc &p, std::string *out = nullptr);
    int wait(probe_proc &p, std::vector<std::string> *lines);
    int run(const std::string &probe, const std::vector<std::string> &args, std::string *out);
    int run(const std::string &probe, const std::vector<std::string> &args, std::vector<std::string> *lines);

    /* pxmprobe's write of text to a register file: its result (-9999 without one). */
    long regwrite(const std::string &ctrl, const std::string &file, const std::string &text);
    /* A register file's text, without pxmprobe's three lines. */
    std::string regfile(const std::string &ctrl, const std::string &file);
    /* A register file whole, item by item (longer than one answer). */
    std::string regfile_all(const std::string &ctrl, const std::string &file);
    /* Lines a node command printed: each command's result, then its bytes. */
    std::vector<std::string> node(const std::string &probe, const std::vector<std::string> &args,
                                  int *status = nullptr);
    /* A file of these bytes in the test's folder; its path. */
    std::string write_tmp(const std::string &name, const std::string &bytes);
    /* A request of module id with the record given in hex: its result
     * (-9999 without one) and the record back. */
    long modreq(const std::string &id, const std::string &hex, std::string *out = nullptr);

    std::vector<probe_proc *> live_;
};

/* Stops the host before teardown, so that a sanitizer's report at its exit
 * is seen in vmhost.log, which must hold none. */
class StoppedHostTest : public ProbeTest {
protected:
    void TearDown() override;
};
