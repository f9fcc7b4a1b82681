-- +goose Up
DROP TABLE IF EXISTS event_rules;
DROP TABLE IF EXISTS sightings;
DROP TABLE IF EXISTS analytics_events;
DROP TABLE IF EXISTS analytics_configs;
DROP TABLE IF EXISTS analytics_servers;
