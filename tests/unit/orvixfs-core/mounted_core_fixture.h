#pragma once
// Fixture of the core tests that publish against the fake service: the data-layer fixture's
// "acme/widgets" opened, an inode core with a write-ahead log over it, the repository mounted at
// /w, and files inserted under the mount by name and backing.

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "orvixfs-core/orvix_ll/orvix_ll.h"
#include "orvixfs-core/orvix_ll/overlay.h"
#include "orvixfs-core/orvix_ll/staging/write_wal.h"
#include "tests/unit/orvixfs-core/data_fixture.h"

namespace orvixfs_core::testing {

class MountedCoreTest : public DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    open();
    overlay_ = std::make_shared<orvix_ll::Overlay>(data_);
    ll_ = *orvix_ll::OrvixLL::new_core(orvix_ll::CoreOptions{data_, overlay_, 0, 0});
    wal_ = *orvix_ll::FileWal::open(orvix_ll::WalConfig{.dir = std::filesystem::temp_directory_path(), .chunk_size = 1 << 20});
    ASSERT_TRUE(ll_->staging_ops().set_file_wal(wal_));
    mount_ = ll_->inode_ops().child_addr(orvix_ll::ROOT_ADDR, "w");
    auto mount_record = std::make_shared<orvix_ll::MountRecord>();
    mount_record->org = "acme";
    mount_record->repo = "widgets";
    mount_record->repo_id = std::make_shared<const std::string>(repo_id());
    mount_record->mount_id = 1;
    ll_->inode_ops().install_layout_inode(
        orvix_ll::InodeRecord::make(
            "w", attr(mount_, orvix_ll::ROOT_ADDR, orvix_ll::InodeKind::Directory, orvix_ll::MODE_DIRECTORY),
            orvix_ll::backing::Tracked{orvix_ll::TreeObject{vcs_proto::TreeOid()}}, std::nullopt, false, vcs_proto::RepoId(7)),
        orvix_ll::LayoutNode::mount(std::move(mount_record)));
  }

  static orvix_ll::InodeAttr attr(std::uint64_t addr, std::uint64_t parent, orvix_ll::InodeKind kind, std::uint16_t mode) {
    orvix_ll::InodeAttr a;
    a.addr = addr;
    a.parent = parent;
    a.kind = kind;
    a.mode = mode;
    return a;
  }

  // A file `name` of the mount, referenced until the test ends.
  std::uint64_t file(std::string_view name, orvix_ll::InodeBacking backing, std::uint16_t mode = orvix_ll::MODE_REGULAR) {
    const std::uint64_t addr = ll_->inode_ops().child_addr(mount_, name);
    EXPECT_TRUE(ll_->inode_ops().insert_inode(orvix_ll::InodeRecord::make(
        name, attr(addr, mount_, orvix_ll::InodeKind::File, mode), std::move(backing), mount_, false, vcs_proto::RepoId(7))));
    held_.push_back(ll_->acquire_inode(addr));
    return addr;
  }

  std::shared_ptr<orvix_ll::Overlay> overlay_;
  std::shared_ptr<orvix_ll::OrvixLL> ll_;
  std::shared_ptr<orvix_ll::FileWal> wal_;
  std::uint64_t mount_ = 0;
  std::vector<orvix_ll::InodeRef> held_;
};

}  // namespace orvixfs_core::testing
