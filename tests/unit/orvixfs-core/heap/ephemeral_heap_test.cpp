/*
 * Checks per-repository trees of file, directory and link nodes whose content lives in chunk files
 * on disk. The fixture gives each test a fresh heap in its own scratch directory; the tests build
 * nodes against it, hang them under directories and read them back by path, attribute or byte
 * range. Nodes are shared between the tree and whoever else holds them, and a node keeps its
 * storage alive, so the order in which things are dropped matters to several checks.
 */
#include "orvixfs-core/heap/ephemeral_heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "orvixfs-core/orvix_ll/inode/ll_error.h"
#include "orvixfs-core/heap/scratch_dir.h"

namespace orvixfs_core::heap {
namespace {

using Bytes = std::vector<std::uint8_t>;
Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

class EphemeralHeapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    heap = EphemeralHeap::create(ScratchDir::create_in_temp("orvixfs-ephemeral-test").value(), 1 << 20).value();
  }
  // Mode 0640 differs from the 0755 of repository roots, so an attribute check can tell a stored
  // mode from a default one.
  std::shared_ptr<EphemeralNode> file(std::string_view text) {
    return EphemeralNode::new_file(*heap, bytes_of(text), 0640).value();
  }
  std::unique_ptr<EphemeralHeap> heap;
};

// Empty path components are skipped, so "//a/" reaches the same node as "a". Walking on through
// anything but a directory gives null, and links are not followed: "a/l/x" fails at l.
TEST_F(EphemeralHeapTest, ResolveWalksComponents) {
  auto root = heap->repo_root("acme", "widgets");
  EXPECT_EQ(root->attr(), (EphemeralAttr{0755, kAttrKindDir, 0}));
  auto a = EphemeralNode::new_dir(0700);
  ASSERT_TRUE(root->insert_child("a", a));
  ASSERT_TRUE(a->insert_child("f", file("x")));
  ASSERT_TRUE(a->insert_child("l", EphemeralNode::new_symlink(*heap, bytes_of("f")).value()));
  struct Case {
    const char* path;
    std::shared_ptr<EphemeralNode> expected;
  };
  const Case cases[] = {
      {"", root},         {"/", root}, {"a", a}, {"//a/", a}, {"a//f", a->child("f")->node},
      {"a/f/x", nullptr},  // through a file
      {"a/l/x", nullptr},  // through a link
      {"b", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(heap->resolve("acme", "widgets", c.path), c.expected) << c.path;
  }
  EXPECT_NE(heap->repo_root("acme", "other"), root) << "one tree per repository";

  heap->remove_repo_root("acme", "widgets");
  EXPECT_EQ(heap->resolve("acme", "widgets", "a"), nullptr);
  // The local `root` still holds the removed tree, so a new root cannot reuse its address and the
  // inequality really means another node.
  EXPECT_NE(heap->repo_root("acme", "widgets"), root);
  EXPECT_EQ(a->child("f")->node->read_all(), bytes_of("x")) << "a node held elsewhere stays readable";
  heap->remove_repo_root("acme", "missing");  // no error
}

TEST_F(EphemeralHeapTest, KindsAndAttributes) {
  auto f = file("hello");
  auto l = EphemeralNode::new_symlink(*heap, bytes_of("target")).value();
  auto d = EphemeralNode::new_dir(0750);
  ASSERT_TRUE(d->insert_child("f", f));
  // The last attribute depends on the kind: content bytes for a file (5 for "hello"), target
  // length for a link (6 for "target"), and number of children for a directory.
  EXPECT_EQ(f->attr(), (EphemeralAttr{0640, kAttrKindFile, 5}));
  EXPECT_EQ(l->attr(), (EphemeralAttr{0777, kAttrKindSymlink, 6}));
  EXPECT_EQ(d->attr(), (EphemeralAttr{0750, kAttrKindDir, 1}));
  // Links keep 0777 whatever mode is set, and the call is ignored without an error; only the file
  // below takes the new mode.
  l->set_mode(0600);
  f->set_mode(0600);
  EXPECT_EQ(l->attr().perm, 0777);
  EXPECT_EQ(f->attr().perm, 0600);

  // Reads answer none for the wrong kind.
  EXPECT_EQ(l->read_link(), bytes_of("target"));
  EXPECT_FALSE(f->read_link());
  EXPECT_FALSE(d->read_at(0, 1));
  EXPECT_FALSE(l->read_all());
  EXPECT_FALSE(f->child("x"));
  EXPECT_TRUE(f->list_children().empty());
  EXPECT_EQ(f->remove_child("x"), nullptr);

  // Changes fail with WrongNodeKind, which the core reports as an internal fault.
  const auto wrong = [](const EphemeralHeapError& e) {
    return std::holds_alternative<EphemeralHeapError::WrongNodeKind>(e.value());
  };
  // The failure is asserted first because error() may be taken only from a result that holds no
  // value.
  ASSERT_FALSE(f->insert_child("x", d));
  EXPECT_TRUE(wrong(f->insert_child("x", d).error()));
  EXPECT_TRUE(wrong(l->replace_child("x", d).error()));
  EXPECT_TRUE(wrong(d->write_at(0, bytes_of("x")).error()));
  EXPECT_TRUE(wrong(l->set_len(3).error()));
  const auto error = d->set_len(1).error();
  EXPECT_EQ(error.display(), "ephemeral heap: wrong node kind for operation");
  EXPECT_EQ(error.debug_form(), "WrongNodeKind");
  const std::string text = error.into_fault().display();
  EXPECT_TRUE(text.starts_with("internal orvix bug: ephemeral heap: wrong node kind for operation (at ")) << text;
  // Only the file name and the colon are matched, so the check survives lines moving within the
  // file. Renaming the file breaks it.
  EXPECT_NE(text.find("ephemeral_heap_test.cpp:"), std::string::npos) << "the caller's location";

  // Storage failures take another route through into_fault than a wrong kind does: they become
  // system errors, without the "ephemeral heap" prefix or a source location.
  const EphemeralHeapError heap_error(EphemeralHeapError::Heap{HeapIoError::other("mmap heap OOM after grow")});
  EXPECT_EQ(heap_error.into_fault().display(), "system error: mmap heap OOM after grow");
  const EphemeralHeapError os_error(EphemeralHeapError::Heap{HeapIoError::os(28)});
  EXPECT_EQ(os_error.into_fault().display(), "system error: No space left on device (os error 28)");
}

TEST_F(EphemeralHeapTest, ChildrenInsertReplaceRemove) {
  auto d = EphemeralNode::new_dir(0755);
  auto first = file("1");
  auto second = file("22");
  EXPECT_EQ(d->insert_child("n", first).value(), first);
  // insert_child answers with the node that ends up under the name, which may not be the one
  // passed in. A caller must go on with the returned node, or its writes would land in one the
  // tree does not hold.
  EXPECT_EQ(d->insert_child("n", second).value(), first) << "an existing child stays";
  ASSERT_TRUE(d->replace_child("n", second));
  const auto entry = d->child("n").value();
  EXPECT_EQ(entry.node, second);
  EXPECT_EQ(entry.size, 2u);
  EXPECT_EQ(entry.kind, kAttrKindFile);
  // The second argument makes removal conditional: the name now leads to `second`, so asking for
  // `first` changes nothing and returns null. That protects a replacement from a caller who still
  // has the old node in mind.
  EXPECT_EQ(d->remove_child("n", first.get()), nullptr) << "only the expected node is removed";
  EXPECT_EQ(d->remove_child("n", second.get()), second);
  EXPECT_FALSE(d->child("n"));
  ASSERT_TRUE(d->insert_child("a", file("a")));
  ASSERT_TRUE(d->insert_child("b", EphemeralNode::new_dir(0700)));
  auto listed = d->list_children();
  // Sorted by name so that the checks by index do not depend on the order of the listing.
  std::sort(listed.begin(), listed.end(), [](const auto& x, const auto& y) { return x.name < y.name; });
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "a");
  EXPECT_EQ(listed[1].perm, 0700);
  EXPECT_EQ(listed[1].kind, kAttrKindDir);
}

TEST_F(EphemeralHeapTest, WriteAtAndSetLen) {
  struct Step {
    const char* what;
    std::uint64_t offset;  // write here, or set the length when `set_len`
    const char* data;
    bool set_len;
    // A std::string, since the expected contents hold zero bytes, at which a plain C string would
    // end.
    std::string expected;
  };
  using namespace std::string_literals;
  // The steps build on one another, so their order matters. For example, "YZ" at offset 4 meets
  // the 5 bytes left by the step before: Y replaces b, Z extends the file to 6 bytes, and the next
  // step appends at 6.
  const Step steps[] = {
      {"write past the end of an empty file zero-fills", 3, "ab", false, "\0\0\0ab"s},
      {"write inside overwrites in place", 1, "X", false, "\0X\0ab"s},
      {"write running past the end extends", 4, "YZ", false, "\0X\0aYZ"s},
      {"append at the end", 6, "!", false, "\0X\0aYZ!"s},
      {"set_len larger appends zeros", 9, "", true, "\0X\0aYZ!\0\0"s},
      {"set_len smaller cuts", 2, "", true, "\0X"s},
  };
  auto f = file("");
  for (const auto& s : steps) {
    if (s.set_len) {
      ASSERT_TRUE(f->set_len(s.offset)) << s.what;
    } else {
      const auto data = bytes_of(s.data);
      EXPECT_EQ(f->write_at(s.offset, data).value(), data.size()) << s.what;
    }
    EXPECT_EQ(f->read_all(), Bytes(s.expected.begin(), s.expected.end())) << s.what;
  }
  // Two bytes are left, so a read of 10 from offset 1 is cut to one byte. At or past the end the
  // result is an empty vector, not the missing value that a node of the wrong kind gives.
  EXPECT_EQ(f->read_at(1, 10), bytes_of("X"));
  EXPECT_EQ(f->read_at(2, 10), Bytes{});
  EXPECT_EQ(f->read_at(50, 10), Bytes{});
}

// Missing directories are created with 0755 and existing ones are reused, so repeating a call
// returns the same node. A file in the path makes the call fail, whether it is the last component
// or one in the middle.
TEST_F(EphemeralHeapTest, EnsureDirsNeverMakesUnreachableDirectories) {
  auto made = heap->ensure_dirs("acme", "widgets", "a/b");
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)->attr().perm, 0755);
  EXPECT_EQ(heap->ensure_dirs("acme", "widgets", "a//b/").value(), *made) << "the same directory again";
  EXPECT_EQ(heap->ensure_dirs("acme", "widgets", "").value(), heap->repo_root("acme", "widgets"));
  ASSERT_TRUE((*made)->insert_child("f", file("x")));
  EXPECT_FALSE(heap->ensure_dirs("acme", "widgets", "a/b/f"));
  EXPECT_FALSE(heap->ensure_dirs("acme", "widgets", "a/b/f/g"));
}

TEST_F(EphemeralHeapTest, NodesKeepTheirHeapAlive) {
  auto f = file("survives");
  const auto dir = heap->heap()->dir();
  // Drops the tree's owner while `f` still holds the storage. The later write at offset 8 appends
  // to the 8 bytes of "survives", so the node must still be able to grow, not just be read.
  heap.reset();
  EXPECT_TRUE(std::filesystem::exists(dir)) << "the chunk files are still in use";
  EXPECT_EQ(f->read_all(), bytes_of("survives"));
  ASSERT_TRUE(f->write_at(8, bytes_of("!")));
  EXPECT_EQ(f->read_all(), bytes_of("survives!"));
  f.reset();
  EXPECT_FALSE(std::filesystem::exists(dir)) << "the last node took the heap and its directory along";
}

TEST_F(EphemeralHeapTest, TwoFileSystemsUseTwoDirectories) {
  auto other = EphemeralHeap::create_for(std::nullopt, 1 << 20).value();
  auto again = EphemeralHeap::create_for(std::nullopt, 1 << 20).value();
  EXPECT_NE(other->heap()->dir(), again->heap()->dir());
  EXPECT_TRUE(other->heap()->dir().filename().string().starts_with("orvixfs-ephemeral-"));

  // The process id keeps test processes running at the same time out of each other's cache
  // directory.
  const auto cache = std::filesystem::temp_directory_path() / ("orvixfs-ephemeral-cache-" + std::to_string(::getpid()));
  {
    // Both heaps are alive together, so their directories must differ. They go at the end of this
    // block, which has to come before the check that "ephemeral" is empty; that parent directory
    // itself stays until remove_all.
    auto a = EphemeralHeap::create_for(cache, 1 << 20).value();
    auto b = EphemeralHeap::create_for(cache, 1 << 20).value();
    EXPECT_EQ(a->heap()->dir().parent_path(), cache / "ephemeral");
    EXPECT_NE(a->heap()->dir(), b->heap()->dir()) << "a shared cache directory still gives each its own";
    EXPECT_TRUE(std::filesystem::exists(a->heap()->dir() / "chunk_0.bin"));
  }
  EXPECT_TRUE(std::filesystem::is_empty(cache / "ephemeral"));
  std::filesystem::remove_all(cache);
}

// Each thread is the only writer of its own file, so reading the size and then writing there is a
// true append. What the threads share is the root, which they insert into, list and resolve
// through at the same time. 200 writes of 100 bytes leave 20000 in each file.
TEST_F(EphemeralHeapTest, ConcurrentWritersAndReaders) {
  auto root = heap->repo_root("acme", "widgets");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string name = "f" + std::to_string(t);
      auto f = root->insert_child(name, file("")).value();
      for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(f->write_at(f->attr().size, std::vector<std::uint8_t>(100, static_cast<std::uint8_t>(t))));
        (void)root->list_children();
        (void)heap->resolve("acme", "widgets", name);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (const auto& entry : root->list_children()) {
    EXPECT_EQ(entry.size, 20000u) << entry.name;
  }
}

}  // namespace
}  // namespace orvixfs_core::heap
