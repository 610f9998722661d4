// Export macro helper: every deliverable exports only its contract, as plain C functions.
#pragma once

#define CORVANE_EXPORT_SYMBOL extern "C" __attribute__((visibility("default")))
#define CORVANE_IMPORT_SYMBOL extern "C"
