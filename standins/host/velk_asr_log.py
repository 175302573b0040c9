"""Logging of the reference host application."""
import logging

logger = logging.getLogger("velk_asr")
