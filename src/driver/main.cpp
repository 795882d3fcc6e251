/*
 * Claims the standard streams before the run prints or opens anything; runUtility then ends the
 * process itself.
 */
#include "driver/entry.hpp"
#include "platform/console.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
  quilldex::claimStandardStreams();
  quilldex::runUtility(quilldex::commandTail(argc, argv));
}
