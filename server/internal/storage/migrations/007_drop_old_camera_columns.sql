ALTER TABLE cameras DROP COLUMN rtsp_url;
ALTER TABLE cameras DROP COLUMN sub_stream_url;
ALTER TABLE cameras DROP COLUMN onvif_profiles;
