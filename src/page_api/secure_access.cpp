#include "page_api/secure_access.h"

#include <algorithm>

namespace tarnel::page_api {

namespace {

thread_local SecureReadAccess* t_active = nullptr;
// Allocations whose vectors were destroyed inside the thread's read access.
thread_local std::vector<SecureAllocation> t_pending_drops;
// The page list's storage, kept between accesses so that entering one allocates nothing.
thread_local std::vector<OpenPage> t_spare_pages;

}  // namespace

SecureReadAccess::SecureReadAccess(HeapLock lock)
    : lock_(std::move(lock)), pages_(std::move(t_spare_pages)) {
  pages_.clear();
}

PageResult<std::span<const uint8_t>> SecureReadAccess::slice(const SecureAllocation& a,
                                                             uint64_t len) {
  SecureHeap& heap = lock_.heap();
  if (auto valid = heap.validate(a); !valid) return std::unexpected(valid.error());
  if (len == 0) return std::span<const uint8_t>();
  if (len > a.size_class) return std::unexpected(Error::CapacityOverflow);
  auto win = heap.window(a);
  if (!win) return std::unexpected(win.error());
  Arena& arena = heap.arena(a.arena);
  for (uint64_t p = win->first; p < win->end; ++p) {
    const bool open = std::any_of(pages_.begin(), pages_.end(), [&](const OpenPage& o) {
      return o.arena == a.arena && o.page == p;
    });
    if (open) continue;
    if (auto opened = arena.protect_page(p, false); !opened) {
      return std::unexpected(opened.error());
    }
    pages_.push_back(OpenPage{a.arena, p});
  }
  if (auto ok = heap.check_canaries_at(a); !ok) return std::unexpected(ok.error());
  return std::span<const uint8_t>(heap.data_of(a), static_cast<size_t>(len));
}

void SecureReadAccess::finish() noexcept {
  SecureHeap& heap = lock_.heap();
  for (auto it = pages_.rbegin(); it != pages_.rend(); ++it) {
    if (it->arena >= heap.arena_count()) continue;
    // An access ends whatever happens: a page that will not close stays as it is.
    (void)heap.arena(it->arena).close_page(it->page);
  }
  pages_.clear();
  t_spare_pages = std::move(pages_);
  // Freed only now: views handed out during the access may have pointed into these slots.
  for (const SecureAllocation& a : t_pending_drops)
    (void)heap.free(a);
  t_pending_drops.clear();
}

namespace detail {

SecureReadAccess* active_read_access() noexcept {
  return t_active;
}

bool defer_drop_in_read_access(const SecureAllocation& a) {
  if (t_active == nullptr) return false;
  t_pending_drops.push_back(a);
  return true;
}

OutermostReadAccess::OutermostReadAccess() : access_(lock_secure_heap()) {
  t_active = &access_;
}

OutermostReadAccess::~OutermostReadAccess() {
  t_active = nullptr;
  access_.finish();
}

}  // namespace detail

}  // namespace tarnel::page_api
