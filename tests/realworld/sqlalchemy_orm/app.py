# A data layer with SQLAlchemy's ORM over SQLite (a file in the working
# directory): models with relationships, a session, queries with joins and
# aggregates, Core statements, events and an inspection of the schema.
import os

from sqlalchemy import (Column, ForeignKey, Integer, String, create_engine, event, func, inspect,
                        select, text, update)
from sqlalchemy.orm import Session, declarative_base, relationship, selectinload

Base = declarative_base()


class Author(Base):
    __tablename__ = 'authors'
    id = Column(Integer, primary_key=True)
    name = Column(String(50), unique=True)
    books = relationship('Book', back_populates='author', order_by='Book.title')


class Book(Base):
    __tablename__ = 'books'
    id = Column(Integer, primary_key=True)
    title = Column(String, nullable=False)
    pages = Column(Integer)
    author_id = Column(Integer, ForeignKey('authors.id'))
    author = relationship(Author, back_populates='books')


engine = create_engine('sqlite:///library.db', future=True)
statements = []
event.listen(engine, 'before_cursor_execute',
             lambda conn, cur, stmt, *a: statements.append(stmt.split()[0]))
Base.metadata.create_all(engine)
with Session(engine, future=True) as session:
    le_guin = Author(name='Le Guin',
                     books=[Book(title='Earthsea', pages=200),
                            Book(title='The Dispossessed', pages=380)])
    session.add_all([le_guin, Author(name='Lem', books=[Book(title='Solaris', pages=220)])])
    session.commit()
    for author in session.scalars(select(Author).options(selectinload(Author.books))
                                  .order_by(Author.name)):
        print(author.name, [(b.title, b.pages) for b in author.books])
    rows = session.execute(select(Author.name, func.count(Book.id), func.sum(Book.pages))
                           .join(Author.books).group_by(Author.name).order_by(Author.name))
    print([tuple(r) for r in rows])
    session.execute(update(Book).where(Book.pages < 210).values(pages=Book.pages + 10))
    session.commit()
    print(session.scalar(select(func.max(Book.pages))), session.get(Book, 1).pages)
    print(session.query(Book).filter(Book.title.like('%s%')).count())
with engine.connect() as conn:
    print(conn.execute(text('select title from books where pages > :n order by title'),
                       {'n': 215}).scalars().all())
insp = inspect(engine)
print(insp.get_table_names(), [c['name'] for c in insp.get_columns('books')])
print(sorted(set(statements)))
engine.dispose()
os.remove('library.db')
