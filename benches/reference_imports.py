"""Reference of the start-up benchmark: the packages the client loads at start."""
import dotenv  # noqa: F401
import rich.console  # noqa: F401
import websockets  # noqa: F401
