// Writes a short-message file of N records, one in ten of them deleted,
// spread evenly through the file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_shortmsg FILE RECORDS\n");
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  // A count that is zero, negative or not a number leaves the file empty.
  long long records = std::atoll(argv[2]);
  std::vector<unsigned char> block;
  block.reserve(163 * 8192);
  for (long long n = 0; n < records; ++n) {
    std::string text = "Message " + std::to_string(n) + " from the board's door game scores";
    unsigned char record[163];
    std::memset(record, ' ', sizeof record);
    // The longest text, with a 19-digit number, is 61 bytes, so it fits the length byte and the
    // 160 bytes of text.
    record[0] = static_cast<unsigned char>(text.size());
    std::memcpy(record + 1, text.data(), text.size());
    // Record 7, 17, 27 and so on get -1 as a 16-bit value, the deleted mark; the others cycle
    // through 1 to 500, so record 499 gets 500 and record 500 gets 1.
    std::uint16_t destination = n % 10 == 7 ? 0xFFFF : static_cast<std::uint16_t>(1 + n % 500);
    record[161] = destination & 0xFF;
    record[162] = destination >> 8;
    block.insert(block.end(), record, record + sizeof record);
    // The second test writes the last, partly filled block.
    if (block.size() >= 163 * 8192 || n + 1 == records) {
      if (std::fwrite(block.data(), 1, block.size(), out) != block.size()) {
        std::perror(argv[1]);
        return 1;
      }
      block.clear();
    }
  }
  return std::fclose(out) == 0 ? 0 : 1;
}
