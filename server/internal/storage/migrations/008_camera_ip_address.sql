-- +goose Up
ALTER TABLE cameras ADD COLUMN ip_address TEXT NOT NULL DEFAULT '';

-- The host of the ONVIF device-service URL.
WITH src AS (
    SELECT id, CASE
        WHEN lower(substr(onvif_address, 1, 7)) = 'http://' THEN substr(onvif_address, 8)
        WHEN lower(substr(onvif_address, 1, 8)) = 'https://' THEN substr(onvif_address, 9)
    END AS rest
    FROM cameras WHERE onvif_address <> ''
)
UPDATE cameras SET ip_address = (
    SELECT CASE
        WHEN rest IS NULL THEN ''
        WHEN instr(rest, ':') = 0 AND instr(rest, '/') = 0 THEN rest
        WHEN instr(rest, '/') = 0 OR (instr(rest, ':') > 0 AND instr(rest, ':') < instr(rest, '/'))
            THEN substr(rest, 1, instr(rest, ':') - 1)
        ELSE substr(rest, 1, instr(rest, '/') - 1)
    END FROM src WHERE src.id = cameras.id
)
WHERE onvif_address <> '';

-- Otherwise the host of one main stream's RTSP URL.
WITH main AS (
    SELECT camera_id, url FROM camera_streams
    WHERE id IN (SELECT min(id) FROM camera_streams WHERE role = 'main' GROUP BY camera_id)
), src AS (
    SELECT camera_id, CASE
        WHEN lower(substr(url, 1, 7)) = 'rtsp://' THEN substr(url, 8)
        WHEN lower(substr(url, 1, 8)) = 'rtsps://' THEN substr(url, 9)
    END AS rest
    FROM main
)
UPDATE cameras SET ip_address = COALESCE((
    SELECT CASE
        WHEN rest IS NULL THEN ''
        WHEN instr(rest, ':') = 0 AND instr(rest, '/') = 0 THEN rest
        WHEN instr(rest, '/') = 0 OR (instr(rest, ':') > 0 AND instr(rest, ':') < instr(rest, '/'))
            THEN substr(rest, 1, instr(rest, ':') - 1)
        ELSE substr(rest, 1, instr(rest, '/') - 1)
    END FROM src WHERE src.camera_id = cameras.id
), '')
WHERE ip_address = '';

-- +goose Down
ALTER TABLE cameras DROP COLUMN ip_address;
