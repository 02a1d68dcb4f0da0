/* The host's storage verbs: the claimed SCSI paths and single commands. */
#pragma once

#include <string>
#include <vector>

namespace vmhost {

/* "disks": a header line, then one line per claimed path. */
std::string disks_listing();

/* "scsi": one command on the path. A CDB of hex digits (spaces allowed);
 * in_len bytes of data-in when has_in, else data as data-out. 0 once the
 * command completed, with its lines in *out; else a negative errno and what
 * failed in *what. */
int scsi_one(const std::string &path, const std::string &cdb_hex, bool has_in, unsigned long in_len,
             const std::string &data, std::string *out, std::string *what);

} // namespace vmhost

namespace vmhost {

/* "io": the job of PATH and its options, run in the host (kplat/host.h),
 * its report lines in *out. 0 when it ran clean; -EIO when it ran with
 * errors or bad sectors (*out still holds its lines); else a negative errno,
 * what was wrong in *what, and nothing was sent. */
int io_job(const std::vector<std::string> &args, std::string *out, std::string *what);

} // namespace vmhost
