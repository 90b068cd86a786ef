#include "core/runtime.h"

#include <openssl/crypto.h>

#include <mutex>
#include <vector>

#include "core/debug_log.h"

namespace vq {
namespace {

struct DoneStepList {
  std::mutex lock;
  std::vector<SysUtilsDoneStep> steps;
};

DoneStepList& DoneSteps() {
  static DoneStepList* list = new DoneStepList();  // outlives static destruction
  return *list;
}

}  // namespace

void SysUtilsInit(TVqProgramType program_type) {
  // OpenSSL's exit-time clean-up frees every thread's OpenSSL state while pool workers may
  // still be ending, whose own thread-exit clean-up then frees it again. The process's end
  // releases that memory anyway, so the clean-up is left out. (Effective when this is the
  // process's first use of OpenSSL, which runs before any link or key exists.)
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  InitProgramInfo(program_type);
}

void SysUtilsDone() {
  StopDebugLog();
  std::vector<SysUtilsDoneStep> steps;
  {
    std::lock_guard<std::mutex> guard(DoneSteps().lock);
    steps = DoneSteps().steps;
  }
  for (SysUtilsDoneStep step : steps) {
    try {
      step();
    } catch (...) {
      DebugPrintProcException();
    }
  }
}

void AddSysUtilsDoneStep(SysUtilsDoneStep step) {
  std::lock_guard<std::mutex> guard(DoneSteps().lock);
  DoneSteps().steps.push_back(step);
}

}  // namespace vq
