// Authenticated but hostile content: one sealed page of a small two-commit container is
// replaced by a page, sealed with the container's own key, whose object carries the input as
// its payload. Whoever holds a content key can write such pages, so opening the container,
// reading everything in it and committing on top must end in results or errors, never in a
// crash, a hang or an unbounded allocation. Input: a byte choosing the page, a byte choosing
// the object kind (mostly the page's own), then the payload.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "support/damaged_image.h"
#include "support/seen_forms.h"
#include "support/seen_variables.h"
#include "tarnel_api/file_format/object_kind.h"
#include "tarnel_api/file_format/page.h"
#include "tarnel_api/tarnel/streaming.h"
#include "tarnel_api/tarnel/tarnel.h"

using namespace tarnel;
using engine::Tarnel;
using tarnel::test_support::damage_fixture;
using tarnel::test_support::damage_fixture_key;

namespace {

constexpr uint64_t kWholeReadLimit = 16u << 20;

struct SealedPage {
  uint64_t offset;
  uint64_t write_sequence;
  uint64_t object_id;
  uint8_t kind;
};

// The sealed pages of the fixture that a reader decodes; the commit auth is left out, since
// its signatures cannot be made for hostile content without the owner key.
const std::vector<SealedPage>& sealed_pages() {
  static const std::vector<SealedPage> pages = [] {
    std::vector<SealedPage> out;
    const auto& f = damage_fixture();
    auto t = Tarnel::open_bytes_with_key_options(f.image, damage_fixture_key(), {});
    if (!t) return out;
    for (uint64_t offset : f.structures) {
      auto page = t->read_page(offset);
      if (!page || page->objects.empty()) continue;
      const auto& first = page->objects.front();
      if (first.kind == static_cast<uint8_t>(file_format::ObjectKind::CommitAuth)) continue;
      out.push_back({offset, page->write_sequence, first.id, first.kind});
    }
    return out;
  }();
  return pages;
}

const engine::OwnerSigningKeyPair& owner_key() {
  static const engine::OwnerSigningKeyPair key = engine::OwnerSigningKeyPair::generate().value();
  return key;
}

model::TarnelPath path_of(const char* text) {
  return model::TarnelPath::from_api(text, false).value();
}

void read_everything(const Tarnel& t) {
  for (const auto& [path, entry] : t.entries()) {
    if (entry.tombstone) continue;
    if (entry.kind == toc::TocEntryKind::File) {
      // A recorded size the process can hold is read whole as asked, holes too: reading out
      // hundreds of MiB of zeros is slow, not wrong, so the whole read is kept to small files.
      if (entry.size <= kWholeReadLimit) (void)t.get_file(path);
      (void)t.read_file_range(path, entry.size / 2, 4096);
    } else if (entry.kind == toc::TocEntryKind::Symlink) {
      (void)t.get_symlink_target(path);
    }
  }
  model::ListOptions all(model::TarnelPath::root());
  all.recursive = true;
  (void)t.list(all);
  (void)tarnel::test_support::seen_variables(t);
  (void)tarnel::test_support::seen_forms(t);
  // Streaming reads every piece through a small buffer, at most a few MiB in all: a hostile
  // size may describe a hole of any length, and reading it out is not what is tested here.
  std::vector<uint8_t> buffer(64 * 1024);
  uint64_t budget = 8u << 20;
  (void)t.stream_content(false, [&](engine::ContentStreamView& view) -> Status {
    for (uint64_t left = view.length; left > 0 && budget > 0;) {
      const uint64_t want = std::min<uint64_t>({left, buffer.size(), budget});
      auto n = view.reader.read(std::span(buffer).first(static_cast<size_t>(want)));
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      left -= *n;
      budget -= *n;
    }
    return {};
  });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sealed_pages();
  owner_key();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& pages = sealed_pages();
  if (size < 2 || pages.empty()) return 0;
  const SealedPage& target = pages[data[0] % pages.size()];
  const uint8_t kind = data[1] < 224 ? target.kind : static_cast<uint8_t>(data[1] % 18);

  auto base = Tarnel::open_bytes_with_key_options(damage_fixture().image, damage_fixture_key(), {});
  if (!base) return 0;
  std::vector<file_format::PageObject> objects;
  objects.push_back(file_format::PageObject{
      file_format::PagePayload::plain(std::vector<uint8_t>(data + 2, data + size)),
      target.object_id, kind});
  if (!base->write_decoded_page_at_with_policy(target.offset, target.write_sequence,
                                               std::move(objects), false) ||
      !base->flush_dirty_pages())
    return 0;
  auto image = base->try_to_bytes();
  if (!image) return 0;

  auto t = Tarnel::open_bytes_with_key_options(std::move(*image), damage_fixture_key(), {});
  if (!t) return 0;
  read_everything(*t);
  t->install_owner_signing_key(owner_key().try_clone().value());
  const std::vector<uint8_t> text{'o', 'k', '\n'};
  const auto after = path_of("/after.txt");
  if (!t->add_file_with_permissions(after, text, 0600, t->exists(after))) return 0;
  if (!t->commit()) return 0;
  // Compaction copies everything through the readers into a fresh container.
  if (data[1] & 1) (void)t->compact();
  auto again = t->try_to_bytes();
  if (!again) return 0;
  auto back = Tarnel::open_bytes_with_key_options(std::move(*again), damage_fixture_key(), {});
  if (back) read_everything(*back);
  return 0;
}
