"""Recognition models of the reference host application."""
