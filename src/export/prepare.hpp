#pragma once
// Everything an export request must pass before a job may start, in one place: POST /api/export
// runs it before starting the job and POST /api/export/check runs it alone, so the page's
// verdict and the export's can never differ.
#include <string>
#include <vector>

#include "export/records.hpp"
#include "media/store.hpp"
#include "util/error.hpp"

struct PreparedExport {
    std::vector<clipJob> clips;
    std::string output;                // the absolute output path (the numbering base of separate files)
    std::vector<std::string> outputs;  // the files the export writes
    std::vector<std::string> warnings; // accepted, but not as asked: the page shows them
};

// Checks `req` against the loaded sources, the tools and the file system, and normalises its
// fields as the export uses them. The error text is the message of a 400 reply. Does not look
// at running exports or at outputs that already exist (the export asks about those itself).
Result<PreparedExport> prepareExport(const MediaStore& store, ExportRequest& req);

// Where `output` names the file to write: a bare name or a relative path is placed in the
// folder of the first clip's source (the program's working folder means nothing to the user).
// Empty when there is no output or it cannot be made absolute.
std::string exportOutputPath(const std::string& output, const std::vector<clipJob>& clips);
