// The `artifact_manifest` table and its statements.
#include "services/manifest_list/manifest_list_store.h"

namespace tamri::manifest_list {

db::TableSpec ManifestListTable() {
  return {"artifact_manifest",
          {{"id", "serial", "PRIMARY KEY"},
           {"build_id", "integer", "NOT NULL", "关联构建ID"},
           {"sha256", "varchar(128)", "NOT NULL", "manifest的sha256值"},
           {"task_uuid", "varchar(64)", "", "关联任务ID"},
           {"tags", "text", "", "逗号分隔的tag列表"},
           {"image_project_repo", "text", "", "镜像仓库的名称/地址"},
           {"created_at", "timestamptz", "NOT NULL DEFAULT CURRENT_TIMESTAMP",
            "创建时间，默认值为当前时间"},
           {"parent_sha256", "varchar(64)", "", "上游直接依赖镜像的SHA256"}},
          {},
          {{"idx_artifact_manifest_sha256", {"sha256"}, true},
           {"idx_artifact_manifest_task_uuid", {"task_uuid"}},
           {"idx_artifact_manifest_build_id", {"build_id", "created_at"}},
           {"idx_artifact_manifest_image_project_repo", {"image_project_repo"}},
           {"idx_artifact_manifest_parent_sha256", {"parent_sha256"}}}};
}

Result<void> StoreDeleteManifestListsByTask(db::Executor& d, const std::string& task_uuid) {
  auto r = d.Exec("DELETE FROM artifact_manifest WHERE task_uuid = $1", {task_uuid});
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace tamri::manifest_list
