"""The embedding pipeline beneath the tools: sample, embed (PCA, neighbours, UMAP, Leiden) and draw.

A tool selects the cells and calls down once, into :mod:`.path`, which runs the stages in order, each once:
:mod:`.cells` draws a seeded sample of a subset's cells when they are many and reads the cells into memory
(the whole dataset's working copy, the subset's cells or the sample's, each made a dataset in one place),
:mod:`.pipeline` runs scanpy's steps once over the cells it is given and places the cells a sample left out,
:mod:`.draw` makes the dataset that is drawn; :mod:`.items` chooses what of the embedded cells can be drawn,
and :mod:`.draw` draws them, through a pixel layer when a panel holds more cells than pixels.  Nothing here
imports a tool.
"""
