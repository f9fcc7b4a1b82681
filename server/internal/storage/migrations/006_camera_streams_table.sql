CREATE TABLE camera_streams (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    camera_id TEXT NOT NULL REFERENCES cameras(id) ON DELETE CASCADE,
    url TEXT NOT NULL DEFAULT '',
    role TEXT NOT NULL DEFAULT 'none',
    width INTEGER NOT NULL DEFAULT 0,
    height INTEGER NOT NULL DEFAULT 0,
    onvif_token TEXT NOT NULL DEFAULT ''
);

CREATE INDEX idx_camera_streams_camera_id ON camera_streams(camera_id);

-- All main streams first, then all sub streams.
INSERT INTO camera_streams (camera_id, url, role, width, height, onvif_token)
SELECT id, rtsp_url, 'main', 0, 0, '' FROM cameras
WHERE COALESCE(rtsp_url, '') <> '' ORDER BY rowid;

INSERT INTO camera_streams (camera_id, url, role, width, height, onvif_token)
SELECT id, sub_stream_url, 'sub', 0, 0, '' FROM cameras
WHERE COALESCE(sub_stream_url, '') <> '' ORDER BY rowid;
