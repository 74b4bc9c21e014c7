"""Reuses the memory of the frame stacks of the thread states made for each callback"""

def keep_frame_stack_memory() -> None:
    """Keep freed frame-stack blocks for the next thread state (installed once; later calls do nothing)"""

def frame_stack_memory_counts() -> tuple[int, int]:
    """(blocks handed out again, blocks taken from the system) since keep_frame_stack_memory()"""
