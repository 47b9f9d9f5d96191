// The three artifact tables and their statements.
#include "services/artifact/artifact_store.h"

namespace tamri::artifact {

db::TableSpec ArtifactTable() {
  return {"artifact",
          {{"sha256", "varchar(64)", "NOT NULL PRIMARY KEY", "SHA256哈希值"},
           {"task_uuid", "varchar(64)", "NOT NULL", "关联的镜像构建任务UUID"},
           {"detail_id", "integer", "", "关联的物理镜像ID"},
           {"type", "integer", "DEFAULT 0", "制品类型(1:清单Manifest, 2:物理镜像)"},
           {"parent_sha256", "varchar(64)", "", "关联的镜像清单ID"}},
          {},
          {{"idx_artifact_task_uuid", {"task_uuid"}}, {"idx_artifact_detail_id", {"detail_id"}}}};
}

db::TableSpec ArtifactDetailTable() {
  return {"artifact_detail",
          {{"id", "bigserial", "PRIMARY KEY", "主键ID"},
           {"layer_ids", "json", "", "层摘要ID数组(SHA256列表)"},
           {"architecture", "varchar(255)", "", "镜像架构"},
           {"build_log_uuid", "text", "", "关联的构建日志UUID"},
           {"scan_report_uuid", "varchar(36)", "", "关联的静态合规扫描UUID"},
           {"test_report_uuid", "varchar(36)", "", "关联的测试报告UUID"},
           {"whole_rpm_list_uuid", "varchar(36)", "", "关联的RPM包列表UUID"},
           {"image_data_uuid", "varchar(36)", "", "关联的物理镜像数据UUID"},
           {"image_manifest_uuid", "varchar(36)", "", "关联的物理镜像Manifest数据UUID"},
           {"image_config_uuid", "varchar(36)", "", "关联的物理镜像Config数据UUID"}},
          {},
          {}};
}

db::TableSpec ArtifactFilesTable() {
  return {"artifact_files",
          {{"uuid", "varchar(36)", "NOT NULL PRIMARY KEY"},
           {"sha256", "varchar(64)", "NOT NULL", "SHA256哈希值"},
           {"content", "text", "", "报告内容"},
           {"type", "integer", "",
            "报告类型(1:构建日志,2:测试报告,3:RPM包列表,4:物理镜像数据,5:物理镜像Manifest数据,"
            "6:物理镜像Config数据)"}},
          {},
          {{"idx_artifact_files_sha256", {"sha256"}}}};
}

}  // namespace tamri::artifact
