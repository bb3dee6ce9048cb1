"""The tools the assistant calls, their config records, schemas and registries."""

from lumora import deg, figkit

from .box_engine import *  # noqa: F403
from .codegen import *  # noqa: F403
from .definitions import *  # noqa: F403
from .embed_sample import *  # noqa: F403
from .helpers import *  # noqa: F403
from .records import *  # noqa: F403
from .registry import *  # noqa: F403
from .registry import _to_plain
from .schemas import *  # noqa: F403
from .tool_box import *  # noqa: F403
from .tool_cci import *  # noqa: F403
from .tool_cnv import *  # noqa: F403
from .tool_deg import *  # noqa: F403
from .tool_gsea import *  # noqa: F403
from .tool_markers import *  # noqa: F403
from .tool_population import *  # noqa: F403
from .tool_sankey import *  # noqa: F403  (the tool, not figkit's plot_sankey)
from .tool_umap import *  # noqa: F403
from .tool_violin import *  # noqa: F403
