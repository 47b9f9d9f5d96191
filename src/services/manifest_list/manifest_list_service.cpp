// Manifest lists: the table operations with their messages, re-tagging, deletion, retention,
// the related-images walk, the operations other domains call, and the service lifecycle.
#include "services/manifest_list/manifest_list_service.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "clients/registry/client.h"
#include "core/log.h"
#include "core/strings.h"
#include "db/db.h"
#include "services/manifest_list/manifest_list_store.h"
#include "services/registry/registry_service.h"

namespace tamri::manifest_list {
namespace {

namespace rc = registry_client;

// Keeps the database rows of image indexes and their tags in step with the image registry. A
// build's result is inserted as a row, and within a repository a tag is taken from the older rows
// when a newer one claims it. Re-tagging and deletion read the row first, change the registry next
// and write the table last, so the table follows what the registry accepted. Reads go through the
// table alone and add build details to each row. Init installs the shared client factory and
// migrates the table, and must run before the other operations.
const Log& L() {
  static const Log log = NewLogger("manifest_list");
  return log;
}

// The logger of the table operations.
const Log& M() {
  static const Log log = NewLogger("model");
  return log;
}

// The factory the registered service was constructed with (installed by its Init).
std::mutex g_clients_mu;
std::shared_ptr<rc::ClientFactory> g_clients;

// Hands out a shared pointer copied under the lock, so the factory stays alive for the caller even
// if Init installs another one. It is null until Init has run.
std::shared_ptr<rc::ClientFactory> ClientFactory() {
  std::lock_guard lock(g_clients_mu);
  return g_clients;
}

// Turns a missing connection into an error, so the table operations can dereference the handle
// once they have checked the result.
Result<db::Database*> Handle() {
  db::Database* d = db::DB();
  if (!d) return Fail("数据库连接未初始化");
  return d;
}

// Adds the prefix only where it is missing: "ab12" becomes "sha256:ab12", and "sha256:ab12" stays
// as it is.
std::string WithDigestPrefix(const std::string& sha) {
  return sha.starts_with("sha256:") ? sha : "sha256:" + sha;
}

// A comma-separated tag list; an empty text has no tags. Elements are kept as they are.
std::vector<std::string> SplitTags(const std::string& tags) {
  if (tags.empty()) return {};
  return Split(tags, ',');
}

bool Contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// "[a b]": a list as the messages print it.
std::string ListText(const std::vector<std::string>& list) {
  return fmt::format("[{}]", fmt::join(list, " "));
}

// --- table operations -------------------------------------------------------------------------

// The existing tags that are not among the new ones, in their order, and whether any was
// removed.
std::pair<std::vector<std::string>, bool> removeDuplicateTags(const std::string& existing,
                                                              const std::vector<std::string>& add) {
  // With existing "v1,latest,v2" and new tags {latest}, this gives {v1, v2} and true. The flag
  // lets callers skip rows that lose nothing.
  std::vector<std::string> kept;
  bool removed = false;
  for (auto& tag : SplitTags(existing)) {
    if (Contains(add, tag)) {
      removed = true;
    } else {
      kept.push_back(std::move(tag));
    }
  }
  return {std::move(kept), removed};
}

// Insert with tag move: the new row's tags leave the other rows of its repository, then the row
// is inserted. Both happen in one transaction, so a refused insert (an index recorded twice)
// leaves the older rows' tags as they were.
Result<void> CreateRow(ManifestListDAO& row) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  auto tx = (*d)->Begin();
  if (!tx) return Fail(tx.error());
  // The rows are read inside the transaction that later edits them, and before the insert, so the
  // new row is not among those that lose tags.
  auto existing = StoreListByImageProjectRepo(*tx, row.ImageProjectRepo);
  if (!existing)
    return Fail(Wrapf(existing.error(), "查询已存在记录数据失败: {}", existing.error()));
  // Commit is reached only through a successful insert, so each earlier return leaves the tag
  // edits uncommitted.
  auto insert = [&]() -> Result<void> {
    if (auto r = StoreInsertManifestList(*tx, row); !r) return r;
    return tx->Commit();
  };
  // A row without tags takes nothing from the others and goes straight to the insert.
  if (row.Tags.empty()) return insert();
  std::vector<std::string> tags = SplitTags(row.Tags);
  for (const auto& other : existing.value()) {
    if (other.Tags.empty()) continue;
    auto [kept, removed] = removeDuplicateTags(other.Tags, tags);
    if (!removed) continue;
    // If the new row brings "v2,latest" and another holds "v1,latest", the other is rewritten to
    // "v1". A row that loses its last tag stays, with an empty text.
    if (auto r = StoreUpdateTagsByID(*tx, other.ID, Join(kept, ",")); !r) {
      M().Errorf("更新制品标签失败，记录ID: {}，错误: {}", other.ID, r.error());
      return Fail(Wrapf(r.error(), "更新记录ID {} 的标签失败: {}", other.ID, r.error()));
    }
  }
  if (auto r = insert(); !r) {
    M().Errorf("创建制品清单失败，错误详情: {}", r.error());
    return Fail(Wrapf(r.error(), "创建制品清单失败: {}", r.error()));
  }
  return {};
}

// Sets the tags of every index in the map, in one transaction.
Result<void> UpdateTags(const std::map<std::string, std::string>& tags_by_sha) {
  if (tags_by_sha.empty()) return {};
  auto d = Handle();
  if (!d) return Fail(d.error());
  auto tx = (*d)->Begin();
  if (!tx) return Fail(tx.error());
  for (const auto& [sha, tags] : tags_by_sha) {
    // Returning here skips the commit, so one empty key refuses the whole batch, updates already
    // made in the loop included.
    if (sha.empty()) return Fail("sha256不能为空");
    if (auto r = StoreUpdateTagsBySHA256(*tx, sha, tags); !r)
      return Fail(Wrapf(r.error(), "更新sha256={}的tags失败: {}", sha, r.error()));
  }
  return tx->Commit();
}

// Not found keeps its error kind so callers can tell it from a database failure. The cause of
// other failures goes to the log and is left out of the returned message.
Result<ManifestListDAO> GetManifestListBySHA256(const std::string& sha) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  auto row = StoreGetBySHA256(**d, sha);
  if (row) return row;
  if (row.error().Is(ErrorKind::NotFound))
    return Fail(fmt::format("未找到 SHA256 为 {} 的制品 Manifest 记录", sha), ErrorKind::NotFound);
  M().Errorf("查询 SHA256 为 {} 的制品 Manifest 记录失败: {}", sha, row.error());
  return Fail(fmt::format("查询 SHA256 为 {} 的制品 Manifest 记录失败", sha));
}

Result<std::vector<ManifestListDAO>> GetManifestListByBuildID(int64_t build_id) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  auto rows = StoreListByBuildID(**d, build_id);
  if (rows) return rows;
  M().Errorf("获取构建ID {} 的制品Manifest记录失败: {}", build_id, rows.error());
  return Fail(
      Wrapf(rows.error(), "获取构建ID {} 的制品Manifest记录失败: {}", build_id, rows.error()));
}

Result<void> DeleteManifestListBySHA256(const std::string& sha) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  if (auto r = StoreDeleteBySHA256(**d, sha); !r) {
    M().Errorf("删除制品Manifest记录失败: {}", r.error());
    return Fail(Wrapf(r.error(), "删除制品Manifest记录失败: {}", r.error()));
  }
  return {};
}

Result<std::vector<ManifestListDAO>> GetManifestListByImageProjectRepo(const std::string& repo) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  auto rows = StoreListByImageProjectRepo(**d, repo);
  if (rows) return rows;
  return Fail(
      Wrapf(rows.error(), "查询image_project_repo={}的制品Manifest失败: {}", repo, rows.error()));
}

Result<std::vector<ManifestListDAO>> GetRelatedManifestListByListSHA256(const std::string& sha) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  auto rows = StoreListByParent(**d, sha);
  if (rows) return rows;
  return Fail(Wrapf(rows.error(), "根据SHA256({})查询相关联镜像的Manifest List记录失败: {}", sha,
                    rows.error()));
}

// --- helpers of the service operations --------------------------------------------------------

struct ProjectRepo {
  std::string project;
  std::string repo;
};

// "project/repo/with/slashes" -> project and the rest.
Result<ProjectRepo> parseImageProjectRepo(const std::string& image_project_repo) {
  // "lib/team/app" gives project "lib" and repo "team/app"; "app" alone has no project and is
  // refused.
  std::vector<std::string> parts = Split(image_project_repo, '/');
  if (parts.size() < 2) {
    L().Errorf("image_project_repo 格式错误: {}", image_project_repo);
    return Fail(fmt::format("image_project_repo 格式错误: {}", image_project_repo));
  }
  ProjectRepo out;
  out.project = parts[0];
  out.repo = Join(std::vector<std::string>(parts.begin() + 1, parts.end()), "/");
  return out;
}

// A client of the current registry (the most recently updated row).
Result<std::unique_ptr<rc::Client>> createHarborClient() {
  auto row = registry::GetCurrentRegistryWithPassword();
  // The causes of the failures in this function go to the log, while callers get a short fixed
  // text.
  if (!row) {
    if (row.error().Is(ErrorKind::NotFound)) {
      L().Errorf("未找到镜像仓库信息: {}", row.error());
      return Fail("未找到镜像仓库信息");
    }
    L().Errorf("获取镜像仓库信息失败: {}", row.error());
    return Fail("获取镜像仓库信息失败");
  }
  std::string url = row->URL;
  if (!url.starts_with("http://") && !url.starts_with("https://")) url = "https://" + url;
  auto factory = ClientFactory();
  if (!factory) {
    L().Error("创建 Harbor 客户端失败: 未配置镜像仓库客户端");
    return Fail("创建 Harbor 客户端失败");
  }
  // The last value is the negation of the stored SSLVerify flag, since the client's setting has
  // the opposite sense.
  auto client = factory->NewClient({url, row->Username, row->Password, !row->SSLVerify});
  if (!client) {
    L().Errorf("创建 Harbor 客户端失败: {}", client.error());
    return Fail("创建 Harbor 客户端失败");
  }
  return std::move(*client);
}

// Turns rows into responses, looking each build up once.
class ResponseBuilder {
 public:
  // A build that cannot be read fails the row, and both callers then fail the whole list. Failures
  // are not cached, only builds that were found.
  Result<ManifestListResponse> Make(const ManifestListDAO& row) {
    auto it = builds_.find(row.BuildID);
    if (it == builds_.end()) {
      auto b = build::GetBuildByID(row.BuildID);
      if (!b) return Fail(b.error());
      it = builds_.emplace(row.BuildID, std::move(*b)).first;
    }
    return ManifestListResponse{row.BuildID,          it->second.BuildName,
                                it->second.BuildType, row.ImageProjectRepo,
                                row.TaskUUID,         row.Tags,
                                row.Sha256,           FormatLocal(row.CreatedAt)};
  }

 private:
  // Lives as long as the builder, which callers create per query, so a changed build shows up in
  // the next query.
  std::unordered_map<int64_t, build::BuildDAO> builds_;
};

}  // namespace

// --- service operations -------------------------------------------------------------------------

Result<void> CreateManifestList(const task::TaskDAO& task, const build::BuildDAO* build,
                                const std::string& digest, const std::string& parent_digest) {
  if (!build) return Fail("构建信息为空");
  if (build->ImageProject.empty() || build->ImageRepo.empty())
    return Fail("镜像仓库Project和Repo不能为空");
  // With ImageTag "v2" and SyncLatest on, the row gets "v2,latest", and CreateRow then takes both
  // tags away from the repository's other rows.
  std::vector<std::string> tags = {build->ImageTag};
  if (build->SyncLatest) tags.push_back("latest");
  ManifestListDAO row;
  row.BuildID = task.BuildID;
  row.Sha256 = digest;
  row.TaskUUID = task.UUID;
  row.Tags = Join(tags, ",");
  row.ImageProjectRepo = fmt::format("{}/{}", build->ImageProject, build->ImageRepo);
  row.ParentSha256 = parent_digest;
  return CreateRow(row);
}

Result<void> TriggerAutoDeleteIfNeeded(const build::BuildDAO& build) {
  auto rows = GetManifestListByBuildID(build.ID);
  if (!rows) return Fail(rows.error());
  if (build.RetainCount < 0) {
    // Nothing says which rows a negative count would keep; keep them all.
    L().Warnf("构建 {} 的保留数量 {} 无效，跳过自动删除", build.ID, build.RetainCount);
    return {};
  }
  const size_t retain = static_cast<size_t>(build.RetainCount);
  // Keeps the first RetainCount rows in the order the table operation returns them. With five rows
  // and a count of 3, the rows at index 3 and 4 are deleted; a count of 0 deletes them all.
  for (size_t i = retain; i < rows->size(); ++i) {
    const std::string& sha = (*rows)[i].Sha256;
    // Deletion covers the registry and the table. The first failure ends the loop, and rows
    // deleted before it stay deleted.
    if (auto r = DeleteManifestList(sha); !r) {
      L().Errorf("自动删除制品记录，镜像SHA256:{}， 失败{}", sha, r.error());
      return r;
    }
  }
  return {};
}

Result<ManifestListDAO> GetManifestListByTaskUUID(const std::string& task_uuid) {
  auto d = Handle();
  if (!d) return Fail(d.error());
  auto row = StoreGetByTaskUUID(**d, task_uuid);
  if (row) return row;
  return Fail(
      Wrapf(row.error(), "获取任务UUID {} 的制品Manifest清单失败: {}", task_uuid, row.error()));
}

Result<ManifestListPage> QueryManifestList(const ManifestListQuery& query, int64_t page,
                                           int64_t page_size) {
  ManifestListFilter filter;
  filter.BuildID = query.BuildID;
  filter.ImageProjectRepo = query.ImageProjectRepo;
  // Both time bounds take the same path: the pair holds the optional text and the filter field it
  // fills. An absent text leaves its bound unset.
  for (auto [text, out] :
       {std::pair{&query.StartTime, &filter.Start}, std::pair{&query.EndTime, &filter.End}}) {
    if (!*text) continue;
    std::string error;
    *out = ParseLocal(**text, &error);
    // A text that does not parse is the requester's mistake, so it gets the Invalid kind, and this
    // happens before the database is touched.
    if (!*out) return Fail(error, ErrorKind::Invalid);
  }
  auto d = Handle();
  if (!d) return Fail(d.error());
  auto rows = StoreQueryManifestList(**d, filter, page, page_size);
  if (!rows) {
    M().Errorf("查询制品Manifest列表失败: {}", rows.error());
    return Fail(Wrapf(rows.error(), "查询制品Manifest列表失败: {}", rows.error()));
  }
  ManifestListPage out;
  out.total = rows->total;
  ResponseBuilder responses;
  for (const auto& row : rows->items) {
    auto r = responses.Make(row);
    if (!r) return Fail(r.error());
    out.items.push_back(std::move(*r));
  }
  return out;
}

// Compares the wanted tags with the recorded ones, frees added tags from other indexes, changes
// this index in the registry and then records the outcome. An empty result means full success, a
// text is a warning about partial failure, and an error means the operation could not be carried
// out.
Result<std::string> UpdateImageTag(const std::string& sha, const std::string& tags) {
  // The registry is addressed with the prefixed digest, while the table is searched with the value
  // as it was passed in.
  const std::string digest = WithDigestPrefix(sha);
  auto row = GetManifestListBySHA256(sha);
  if (!row) return Fail(Wrapf(row.error(), "查询制品信息失败: {}", row.error()));
  auto where = parseImageProjectRepo(row->ImageProjectRepo);
  if (!where) return Fail(Wrapf(where.error(), "解析 image_project_repo 失败: {}", where.error()));
  auto client = createHarborClient();
  if (!client) return Fail(Wrapf(client.error(), "创建 Harbor 客户端失败: {}", client.error()));

  const std::vector<std::string> old_tags = SplitTags(row->Tags);
  const std::vector<std::string> new_tags = SplitTags(tags);
  std::vector<std::string> to_add, to_remove;
  // With old tags "v1,v2" and new tags "v2,v3", v3 is to be added and v1 removed, while v2 is left
  // alone. A tag repeated in the request is added once.
  for (const auto& t : new_tags)
    if (!Contains(old_tags, t) && !Contains(to_add, t)) to_add.push_back(t);
  for (const auto& t : old_tags)
    if (!Contains(new_tags, t) && !Contains(to_remove, t)) to_remove.push_back(t);
  // Only membership counts: changing "a,b" to "b,a" ends here, and the recorded order stays.
  if (to_add.empty() && to_remove.empty()) return std::string();

  // Collects the new tag text per index, so that the other rows and this one are written in one
  // transaction at the end.
  std::map<std::string, std::string> pending;
  std::vector<std::string> failed_add;
  if (!to_add.empty()) {
    // A tag names one index of a repository: take the added tags away from the others first.
    auto others = GetManifestListByImageProjectRepo(row->ImageProjectRepo);
    if (!others) {
      L().Errorf("获取镜像Manifest记录失败: {}", others.error());
      return Fail("获取镜像Manifest记录失败");
    }
    for (const auto& other : *others) {
      if (other.Tags.empty() || other.Sha256 == sha) continue;
      const std::vector<std::string> other_tags = SplitTags(other.Tags);
      std::vector<std::string> conflicts;
      for (const auto& t : to_add)
        if (Contains(other_tags, t)) conflicts.push_back(t);
      if (conflicts.empty()) continue;
      // No tags to add and the conflicting ones to remove: this only detaches them from the other
      // index.
      auto moved = (*client)->UpdateTag({where->project, where->repo, "", "sha256:" + other.Sha256},
                                        {}, conflicts);
      // A failed call counts each conflicting tag as failed; a completed call reports just those
      // it could not remove.
      if (!moved) {
        failed_add.insert(failed_add.end(), conflicts.begin(), conflicts.end());
      } else {
        failed_add.insert(failed_add.end(), moved->failed_remove.begin(),
                          moved->failed_remove.end());
      }
      // The conflicting tags leave the other row's text whether or not the registry let go.
      auto [kept, removed] = removeDuplicateTags(other.Tags, conflicts);
      pending[other.Sha256] = Join(kept, ",");
    }
    // A tag another index would not release is dropped from the additions, so the registry is not
    // asked to give it to two indexes.
    std::erase_if(to_add, [&](const std::string& t) { return Contains(failed_add, t); });
  }
  // Taken before the final call adds its own failures to the same list, so the check further down
  // can tell the two sources apart.
  const size_t conflict_failures = failed_add.size();

  std::vector<std::string> failed_remove;
  // Either list may be empty by now, for instance when each added tag was dropped above. A failed
  // call counts as failure of everything it was asked to do.
  auto updated = (*client)->UpdateTag({where->project, where->repo, "", digest}, to_add, to_remove);
  size_t step_failed_add = 0;
  if (!updated) {
    failed_add.insert(failed_add.end(), to_add.begin(), to_add.end());
    step_failed_add = to_add.size();
    failed_remove = to_remove;
  } else {
    failed_add.insert(failed_add.end(), updated->failed_add.begin(), updated->failed_add.end());
    step_failed_add = updated->failed_add.size();
    failed_remove = updated->failed_remove;
  }

  std::vector<std::string> final_tags;
  // The recorded text is meant to match the registry: wanted tags except those not added, plus
  // those not removed. Going from "v1,v2" to "v2,v3" with v1 refusing to leave records "v2,v3,v1".
  for (const auto& t : new_tags)
    if (!Contains(failed_add, t)) final_tags.push_back(t);
  final_tags.insert(final_tags.end(), failed_remove.begin(), failed_remove.end());
  pending[sha] = Join(final_tags, ",");
  // Written before the outcome is judged, because other indexes may have lost tags in the registry
  // even when the final call changed nothing.
  if (auto r = UpdateTags(pending); !r)
    return Fail(Wrapf(r.error(), "数据库Tag更新失败: {}", r.error()));

  // Every change of the final call failed. Failed conflict removals mean something was asked
  // for that never reached this call; those end in the warning below.
  if (conflict_failures == 0 && step_failed_add == to_add.size() &&
      failed_remove.size() == to_remove.size())
    return Fail("镜像仓库Tag变更失败");
  if (failed_add.empty() && failed_remove.empty()) return std::string();
  std::string warning = "镜像仓库Tag部分更新失败：";
  if (!failed_add.empty()) warning += fmt::format(" 添加失败: {}", ListText(failed_add));
  if (!failed_remove.empty()) warning += fmt::format(" 删除失败: {}", ListText(failed_remove));
  return warning;
}

Result<void> DeleteManifestList(const std::string& sha) {
  const std::string digest = WithDigestPrefix(sha);
  auto row = GetManifestListBySHA256(sha);
  if (!row) return Fail(row.error());
  auto where = parseImageProjectRepo(row->ImageProjectRepo);
  if (!where) return Fail(where.error());
  auto client = createHarborClient();
  if (!client) return Fail(client.error());
  // The registry goes first: if it refuses, the row remains and the deletion can be asked for
  // again.
  if (auto r = (*client)->DeleteManifestArtifact({where->project, where->repo, "", digest}); !r)
    return Fail(Wrapf(r.error(), "镜像删除失败: {}", r.error()));
  return DeleteManifestListBySHA256(sha);
}

Result<std::vector<std::string>> GetTagsByImageProjectRepo(const std::string& image_project_repo) {
  auto rows = GetManifestListByImageProjectRepo(image_project_repo);
  if (!rows) {
    L().Errorf("获取制品Manifest记录失败: {}", rows.error());
    return Fail(Wrapf(rows.error(), "获取制品Manifest记录失败: {}", rows.error()));
  }
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  // Tags keep the order of their first appearance, so rows "v2,latest" and "v1,latest" give v2,
  // latest, v1. The set stores its own copy before the tag is moved out.
  for (const auto& row : *rows)
    for (auto& tag : SplitNonEmpty(row.Tags, ','))
      if (seen.insert(tag).second) out.push_back(std::move(tag));
  return out;
}

Result<ManifestListPage> GetRelatedImagesList(const std::string& sha, int64_t page,
                                              int64_t page_size) {
  // Depth first with an explicit stack: each frame holds the rows built on one index and the
  // next one to take. A row is taken, then the rows built on it are walked before its siblings;
  // an index already walked is not walked again, so a cycle of parents ends.
  struct Frame {
    std::vector<ManifestListDAO> rows;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  std::unordered_set<std::string> visited;
  auto enter = [&](const std::string& digest) -> Result<void> {
    // An index seen before adds no frame and reports success, so the walk simply continues with
    // the next row.
    if (!visited.insert(digest).second) return {};
    auto rows = GetRelatedManifestListByListSHA256(digest);
    if (!rows) return Fail(Wrapf(rows.error(), "查询关联镜像失败: {}", rows.error()));
    stack.push_back({std::move(*rows), 0});
    return {};
  };
  std::vector<ManifestListResponse> all;
  ResponseBuilder responses;
  if (auto r = enter(sha); !r) return Fail(r.error());
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.rows.size()) {
      stack.pop_back();
      continue;
    }
    // The row is moved out before enter runs, because pushing a frame can reallocate the stack and
    // invalidate the frame reference.
    const ManifestListDAO row = std::move(frame.rows[frame.next++]);
    auto response = responses.Make(row);
    if (!response) return Fail(response.error());
    all.push_back(std::move(*response));
    // If B and C are built on A, and D on B, the result is B, D, C.
    if (auto r = enter(row.Sha256); !r) return Fail(r.error());
  }

  ManifestListPage out;
  out.total = static_cast<int64_t>(all.size());
  // Paging comes after the full walk because the total needs it. Pages count from 1: with 25 rows,
  // page 3 of size 10 starts at 20 and ends at 25, not 30.
  const int64_t offset = page_size * (page - 1);
  // A page past the end still carries the total, with no items.
  if (offset >= out.total) return out;
  const int64_t end = std::min(out.total, page * page_size);
  out.items.assign(std::make_move_iterator(all.begin() + offset),
                   std::make_move_iterator(all.begin() + end));
  return out;
}

// Removes table rows only; unlike DeleteManifestList it makes no registry call, so the images
// themselves are not touched.
Result<void> DeleteManifestListByTaskUUID(const std::string& task_uuid) {
  if (task_uuid.empty()) return Fail("任务UUID不能为空");
  auto d = Handle();
  if (!d) return Fail(d.error());
  if (auto r = StoreDeleteManifestListsByTask(**d, task_uuid); !r)
    return Fail(Wrapf(r.error(), "删除制品Manifest记录失败: {}", r.error()));
  return {};
}

Result<void> ManifestListService::Init() {
  L().Info("initializing artifact manifest service");
  {
    // Installed under the lock that ClientFactory takes, and before the database check, so the
    // factory is in place even if the rest of Init fails.
    std::lock_guard lock(g_clients_mu);
    g_clients = registry_clients_;
  }
  if (!db::DB()) {
    L().Error("数据库连接未初始化");
    return Fail("数据库连接未初始化");
  }
  if (auto r = db::MigrateModels({ManifestListTable()}); !r) {
    L().Errorf("初始化制品清单数据库表失败: {}", r.error());
    return Fail(r.error());
  }
  return {};
}

}  // namespace tamri::manifest_list
