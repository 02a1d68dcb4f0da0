/* Helpers shared by the unit and end-to-end tests. */
#pragma once

#include <string>

/* The build tree the tests belong to (holds bin/ and lib/). */
std::string ztc_build_dir();
/* A fresh private folder under the system's temporary folder; removed by the
 * caller with ztc_remove_tree. */
std::string ztc_make_temp_dir(const std::string &tag);
void ztc_remove_tree(const std::string &path);
