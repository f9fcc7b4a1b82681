CREATE TABLE group_camera_tags (
    group_id TEXT NOT NULL REFERENCES groups(id) ON DELETE CASCADE,
    tag TEXT NOT NULL,
    PRIMARY KEY (group_id, tag)
);
