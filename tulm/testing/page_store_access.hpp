// Test access to the page cache under a page manager: tests damage pages in
// place and drop cached pages to make reads go to the file. Test code only.
#pragma once

#include "tulm/page_store/page_manager.hpp"

namespace tulm {

class PageManagerTestAccess {
public:
    static CachedFile& storage(PageManager& pm) { return *pm.storage_; }
};

}  // namespace tulm
