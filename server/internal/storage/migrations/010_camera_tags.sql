CREATE TABLE camera_tags (
    camera_id TEXT NOT NULL REFERENCES cameras(id) ON DELETE CASCADE,
    tag TEXT NOT NULL,
    PRIMARY KEY (camera_id, tag)
);

CREATE INDEX idx_camera_tags_tag ON camera_tags(tag);
