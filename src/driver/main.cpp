#include "driver/entry.hpp"
#include "platform/console.hpp"

int main(int argc, char** argv) { quilldex::runUtility(quilldex::commandTail(argc, argv)); }
